// tests for archive_read_extract
#include <gtest/gtest.h>
