// ravik entry point
int main() { return 1; }
