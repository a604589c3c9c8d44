// archive_string
#include "archive_private.h"
