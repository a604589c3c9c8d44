// read_filter_program
#include "archive_private.h"
