// Create, append and update modes of hemlo.
#include "err.h"
#include "hemlo.h"

void tar_mode_c(hemlo_state*)
{
    tolv_errc(1, 0, "Mode -c is not available yet");
}

void tar_mode_r(hemlo_state*)
{
    tolv_errc(1, 0, "Mode -r is not available yet");
}

void tar_mode_u(hemlo_state*)
{
    tolv_errc(1, 0, "Mode -u is not available yet");
}
