// tests for archive_string
#include <gtest/gtest.h>
