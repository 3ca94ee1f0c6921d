// placeholder
#include <gtest/gtest.h>
TEST(MoonshineReference, Pending) {}
