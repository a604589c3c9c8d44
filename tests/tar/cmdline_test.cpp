// tests for cmdline
#include <gtest/gtest.h>
