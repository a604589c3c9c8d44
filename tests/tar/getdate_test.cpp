// tests for getdate
#include <gtest/gtest.h>
