// read_filter_bzip2
#include "archive_private.h"
