// tar_header
#include "archive_private.h"
