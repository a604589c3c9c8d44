// archive_read_support_all
#include "archive_private.h"
