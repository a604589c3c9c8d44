// tests for read_format_tar
#include <gtest/gtest.h>
