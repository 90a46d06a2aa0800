#include <gtest/gtest.h>
TEST(Cleaner, Placeholder) {}
