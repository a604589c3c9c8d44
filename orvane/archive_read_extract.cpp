// archive_read_extract
#include "archive_private.h"
