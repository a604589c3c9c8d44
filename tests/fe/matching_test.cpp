// tests for matching
#include <gtest/gtest.h>
