// read_filter_gzip
#include "archive_private.h"
