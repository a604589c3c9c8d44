// Entry point of the hemlo command.
#include "hemlo.h"

int main(int argc, char** argv)
{
    return hemlo_main(argc, argv);
}
