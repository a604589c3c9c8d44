// tests for subst
#include <gtest/gtest.h>
