// The --progress status line of both commands: one line on standard error,
// rewritten in place on a terminal and printed as plain lines otherwise.
#ifndef ORVANE_FE_PROGRESS_H
#define ORVANE_FE_PROGRESS_H

#include <cstdint>
#include <string>

#include "archive.h"

enum tolv_progress_kind {
    TOLV_PROGRESS_READ,   // listing or extracting: the archive is read
    TOLV_PROGRESS_WRITE,  // creating or appending: the archive is written
    TOLV_PROGRESS_PASS,   // copying files: no archive at all
};

// Set by the --progress option; nothing else happens unless it is.
extern bool tolv_progress_requested;
// True between tolv_progress_begin and tolv_progress_end.
extern bool tolv_progress_active;

// Starts showing the positions of `handle` (an archive, or the disk writer
// for TOLV_PROGRESS_PASS). `total` is the archive's size when known, else
// -1; only reading shows a percentage. Does nothing unless requested.
void tolv_progress_begin(archive* handle, tolv_progress_kind kind, std::int64_t total);
// Clears the line and forgets the handle; call it before the handle is freed.
void tolv_progress_end();
// Clears the line now, for output that does not go through stdio.
void tolv_progress_clear();
// The size of the archive that `name` (null or "-": standard input) names
// when it is a regular file, else -1. Ask before reading starts.
std::int64_t tolv_progress_total(const char* name);

void tolv_progress_update();

// The pieces of the line, apart for testing. Sizes in B, KiB, MiB ... with
// one decimal; durations as m:ss or h:mm:ss.
std::string tolv_progress_line(tolv_progress_kind kind, int entries, std::int64_t processed,
                               std::int64_t archived, std::int64_t total, double elapsed);
std::string tolv_progress_bytes(std::int64_t n);
std::string tolv_progress_duration(double seconds);

// Called at every entry and data block; with --progress off it costs a
// test of one flag.
inline void tolv_progress_tick()
{
    if (tolv_progress_active)
        tolv_progress_update();
}

#endif
