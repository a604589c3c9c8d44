// tests for write_compress
#include <gtest/gtest.h>
