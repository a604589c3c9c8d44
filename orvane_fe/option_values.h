// Option arguments that hemlo and ravik read the same way.
#ifndef ORVANE_FE_OPTION_VALUES_H
#define ORVANE_FE_OPTION_VALUES_H

// What atoi would give, without its undefined behaviour on overflow:
// values beyond int saturate.
int tolv_atoi(const char* text);

// The argument of --threads: a count the libraries can take, 0 standing for
// every core. Anything else is a fatal usage error.
int tolv_threads_argument(const char* text);

#endif
