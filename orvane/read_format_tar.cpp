// read_format_tar
#include "archive_private.h"
