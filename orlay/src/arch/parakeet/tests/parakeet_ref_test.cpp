#include <gtest/gtest.h>
#include "arch/parakeet/parakeet.h"
TEST(ParakeetPlaceholder, Builds) {}
