// tests for archive_entry_link_resolver
#include <gtest/gtest.h>
