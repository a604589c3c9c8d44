// tests for archive_entry
#include <gtest/gtest.h>
