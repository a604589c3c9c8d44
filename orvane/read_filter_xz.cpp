// read_filter_xz
#include "archive_private.h"
