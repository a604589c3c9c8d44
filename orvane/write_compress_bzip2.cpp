// write_compress_bzip2
#include "archive_private.h"
