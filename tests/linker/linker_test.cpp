#include <gtest/gtest.h>
TEST(Linker, Placeholder) {}
