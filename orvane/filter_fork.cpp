// filter_fork
#include "archive_private.h"
