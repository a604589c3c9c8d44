// read_filter_compress
#include "archive_private.h"
