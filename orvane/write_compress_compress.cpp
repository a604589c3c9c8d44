// write_compress_compress
#include "archive_private.h"
