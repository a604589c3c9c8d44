// CLI tests: hemlo_options
#include <gtest/gtest.h>
#include "cli_support.h"
