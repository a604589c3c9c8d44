// Telling a skip the user asked for from a failure of the disk writer.
#ifndef ORVANE_FE_DISK_SKIP_H
#define ORVANE_FE_DISK_SKIP_H

#include "archive.h"

// True when the disk writer refused `entry` (restored as `name`) only
// because ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER is in `disk_flags` and the
// object on disk is not older: the user asked for that skip, so it is a
// warning, not a failure.
bool tolv_skipped_as_newer(const char* name, archive_entry* entry, int disk_flags);

#endif
