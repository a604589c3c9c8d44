// read_disk
#include "archive_private.h"
