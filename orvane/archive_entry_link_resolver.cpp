// archive_entry_link_resolver
#include "archive_private.h"
