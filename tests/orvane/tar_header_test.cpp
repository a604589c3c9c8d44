// tests for tar_header
#include <gtest/gtest.h>
