// archive_write_set_format
#include "archive_private.h"
