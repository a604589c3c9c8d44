// tests for read_disk
#include <gtest/gtest.h>
