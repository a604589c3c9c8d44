// tests for write_disk
#include <gtest/gtest.h>
