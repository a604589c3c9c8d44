// archive_entry_acl
#include "archive_private.h"
