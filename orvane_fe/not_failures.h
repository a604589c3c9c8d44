// Telling warnings that are no failures (skips the user asked for, names
// kept as bytes) from failures, so only failures make the status 1.
#ifndef ORVANE_FE_NOT_FAILURES_H
#define ORVANE_FE_NOT_FAILURES_H

#include "archive.h"

// True when the disk writer refused an entry only because
// ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER is in `disk_flags` and the object on
// disk is not older: the user asked for that skip, so it is a warning, not
// a failure. `a` holds the message of the refusal, `status` its result.
bool tolv_skipped_as_newer(archive* a, int status, int disk_flags);
// The same, from the refusal's message.
bool tolv_skipped_as_newer(const char* message, int status, int disk_flags);

// True when `status` from reading a header of `a` is only the warning that
// a name cannot be shown in the locale's characters: the entry keeps the
// name's bytes, which are printed escaped, and nothing is lost.
bool tolv_only_name_conversion_warning(archive* a, int status);

#endif
