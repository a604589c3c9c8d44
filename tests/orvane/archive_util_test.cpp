// tests for archive_util
#include <gtest/gtest.h>
