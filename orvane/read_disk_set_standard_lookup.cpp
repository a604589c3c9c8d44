// read_disk_set_standard_lookup
#include "archive_private.h"
