// write_compress_gzip
#include "archive_private.h"
