// write_compress_xz
#include "archive_private.h"
