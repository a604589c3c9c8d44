// tests for read_filter
#include <gtest/gtest.h>
