// Entry point of the hemlo command.
#include "err.h"
#include "hemlo.h"

int main(int argc, char** argv)
{
    return hemlo_main(argc, argv);
}

// Stand-ins for the name editor and the directory helpers while those
// modules are still empty. They are weak, so the real definitions win as
// soon as the modes pull those modules in; delete them then.
__attribute__((weak)) void set_chdir(hemlo_state*, const char*)
{
    tolv_errc(1, 0, "Option -C is not available yet");
}

__attribute__((weak)) void add_substitution(hemlo_state*, const char*)
{
    tolv_errc(1, 0, "Option -s is not available yet");
}

__attribute__((weak)) void cleanup_substitution(hemlo_state*)
{
}
