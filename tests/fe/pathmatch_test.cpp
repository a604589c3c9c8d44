// tests for pathmatch
#include <gtest/gtest.h>
