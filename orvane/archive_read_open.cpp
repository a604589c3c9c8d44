// archive_read_open
#include "archive_private.h"
