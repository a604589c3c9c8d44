// tests for archive_read
#include <gtest/gtest.h>
