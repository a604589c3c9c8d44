// CLI tests: ravik
#include <gtest/gtest.h>
#include "cli_support.h"
