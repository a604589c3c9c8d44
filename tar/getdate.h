// Free-form date expressions for the --newer family of options.
#ifndef HEMLO_GETDATE_H
#define HEMLO_GETDATE_H

#include <ctime>

// Seconds since the epoch for `text` read relative to `now`, or -1 when the
// text cannot be understood.
// Besides the free-form phrases, "@SECONDS[.fraction]" and ISO 8601
// "YYYY-MM-DDThh:mm[:ss[.fraction]]" with an optional "Z" or "+hh:mm" are
// understood.
time_t get_date(time_t now, const char* text);
// get_date, also giving the fraction of a second written in the text
// (0 when none) in `*nsec` when that is not null.
time_t get_date_ns(time_t now, const char* text, long* nsec);

#endif
