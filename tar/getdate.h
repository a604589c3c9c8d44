// Free-form date expressions for the --newer family of options.
#ifndef HEMLO_GETDATE_H
#define HEMLO_GETDATE_H

#include <ctime>

// Seconds since the epoch for `text` read relative to `now`, or -1 when the
// text cannot be understood.
time_t get_date(time_t now, const char* text);

#endif
