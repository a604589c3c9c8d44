// write_disk
#include "archive_private.h"
