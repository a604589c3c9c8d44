// write_format_cpio_newc
#include "archive_private.h"
