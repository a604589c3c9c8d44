// tests for archive_write
#include <gtest/gtest.h>
