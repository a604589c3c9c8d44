// archive_write_open
#include "archive_private.h"
