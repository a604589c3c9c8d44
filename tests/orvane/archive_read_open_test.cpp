// tests for archive_read_open
#include <gtest/gtest.h>
