// write_format_pax
#include "archive_private.h"
