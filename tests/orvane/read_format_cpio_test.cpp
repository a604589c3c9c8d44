// tests for read_format_cpio
#include <gtest/gtest.h>
