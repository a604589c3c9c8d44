// write_format_cpio
#include "archive_private.h"
