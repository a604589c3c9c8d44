// tests for err
#include <gtest/gtest.h>
