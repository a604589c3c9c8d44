// CLI tests: hemlo_create
#include <gtest/gtest.h>
#include "cli_support.h"
