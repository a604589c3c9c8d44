// tests for write_format_pax
#include <gtest/gtest.h>
