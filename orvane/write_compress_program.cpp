// write_compress_program
#include "archive_private.h"
