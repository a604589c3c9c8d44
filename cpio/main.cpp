// Entry point of the ravik command.
#include "ravik.h"

int main(int argc, char** argv)
{
    return ravik_main(argc, argv);
}
