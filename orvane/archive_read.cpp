// archive_read
#include "archive_private.h"
