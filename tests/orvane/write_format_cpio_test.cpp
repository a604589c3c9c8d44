// tests for write_format_cpio
#include <gtest/gtest.h>
