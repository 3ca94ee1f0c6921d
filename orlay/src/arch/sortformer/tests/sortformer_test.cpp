#include <gtest/gtest.h>
TEST(Sortformer, Placeholder) {}
