// ravik
