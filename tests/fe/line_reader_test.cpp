// tests for line_reader
#include <gtest/gtest.h>
