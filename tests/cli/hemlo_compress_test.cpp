// CLI tests: hemlo_compress
#include <gtest/gtest.h>
#include "cli_support.h"
