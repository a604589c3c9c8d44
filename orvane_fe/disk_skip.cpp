// Telling a skip the user asked for from a failure of the disk writer.
#include "disk_skip.h"

#include <sys/stat.h>

bool tolv_skipped_as_newer(const char* name, archive_entry* entry, int disk_flags)
{
    if (!(disk_flags & ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER) || name == nullptr || *name == '\0')
        return false;
    struct stat st;
    if (lstat(name, &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    const time_t sec = archive_entry_mtime(entry);
    if (st.st_mtim.tv_sec != sec)
        return st.st_mtim.tv_sec > sec;
    return st.st_mtim.tv_nsec >= archive_entry_mtime_nsec(entry);
}
