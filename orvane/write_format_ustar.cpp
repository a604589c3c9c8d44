// write_format_ustar
#include "archive_private.h"
