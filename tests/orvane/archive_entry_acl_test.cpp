// tests for archive_entry_acl
#include <gtest/gtest.h>
