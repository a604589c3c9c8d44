// archive_write
#include "archive_private.h"
