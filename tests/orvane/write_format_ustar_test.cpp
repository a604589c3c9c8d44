// tests for write_format_ustar
#include <gtest/gtest.h>
