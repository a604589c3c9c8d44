// archive_entry
#include "archive_private.h"
