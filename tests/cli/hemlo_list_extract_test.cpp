// CLI tests: hemlo_list_extract
#include <gtest/gtest.h>
#include "cli_support.h"
