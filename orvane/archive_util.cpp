// archive_util
#include "archive_private.h"
