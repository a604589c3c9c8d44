// Telling warnings that are no failures from failures.
#include "not_failures.h"

#include <string_view>

bool tolv_skipped_as_newer(const char* message, int status, int disk_flags)
{
    if (!(disk_flags & ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER) || (status != ARCHIVE_FAILED && status != ARCHIVE_WARN))
        return false;
    // The disk writer's words for exactly this refusal and no other.
    return message != nullptr && std::string_view(message) == "File on disk is not older; skipping.";
}

bool tolv_skipped_as_newer(archive* a, int status, int disk_flags)
{
    return tolv_skipped_as_newer(archive_error_string(a), status, disk_flags);
}

bool tolv_only_name_conversion_warning(archive* a, int status)
{
    if (status != ARCHIVE_WARN)
        return false;
    const char* message = archive_error_string(a);
    return message != nullptr &&
           std::string_view(message).find("can't be converted to current locale") != std::string_view::npos;
}
