// tests for util
#include <gtest/gtest.h>
