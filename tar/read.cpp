// List and extract modes of hemlo.
#include "err.h"
#include "hemlo.h"

void tar_mode_t(hemlo_state*)
{
    tolv_errc(1, 0, "Mode -t is not available yet");
}

void tar_mode_x(hemlo_state*)
{
    tolv_errc(1, 0, "Mode -x is not available yet");
}
