// The context, output budget and cache window the audio-language families
// size a run with, at their edges: nothing set, exact powers of two, needs
// past the limit and needs no 32-bit count holds.
#include "causal_lm/context_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "session/session_graph.h"

namespace {

using namespace orlay;

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

TEST(ContextBudget, TheSessionMayOnlyLowerTheModelsContext) {
  struct Case {
    int32_t session_n_ctx, max_positions, want;
  };
  for (const Case& c : {Case{0, 4096, 4096}, Case{-5, 4096, 4096}, Case{1, 4096, 1}, Case{1000, 4096, 1000},
                        Case{4095, 4096, 4095}, Case{4096, 4096, 4096}, Case{8192, 4096, 4096},
                        Case{INT32_MAX, INT32_MAX, INT32_MAX}, Case{INT32_MAX, 448, 448}}) {
    EXPECT_EQ(causal_lm::context_limit(c.session_n_ctx, c.max_positions), c.want)
        << c.session_n_ctx << " / " << c.max_positions;
  }
}

TEST(ContextBudget, TheOutputBudgetIsTheWantAtLeastTheFloorAtMostTheRoom) {
  struct Case {
    int64_t wanted, floor, room, want;
  };
  for (const Case& c : {
           Case{100, 256, 1000, 256},   // the floor
           Case{960, 256, 100000, 960},  // the want
           Case{960, 256, 500, 500},     // the room
           Case{960, 256, 256, 256},     // room and floor alike
           Case{960, 256, 0, 0},         // no room
           Case{960, 256, -4, 0},        // a prompt past the context
           Case{0, 0, 10, 0},
           Case{-7, 0, 10, 0},
           Case{kI64Max, 256, kI64Max, kI64Max},
           Case{kI64Max, 256, 4096, 4096},
       }) {
    EXPECT_EQ(causal_lm::output_budget(c.wanted, c.floor, c.room), c.want)
        << c.wanted << " / " << c.floor << " / " << c.room;
  }
}

// The families' caches and step windows: their first size doubled until it
// holds the need, at most the limit.
TEST(ContextBudget, TheCacheWindowDoublesItsFirstSizeUpToTheLimit) {
  struct Case {
    int64_t need, base;
    int32_t limit, want;
  };
  for (const Case& c : {
           Case{0, 1024, 8192, 1024},                     // nothing needed: the first size
           Case{-3, 1024, 8192, 1024},
           Case{1, 1024, 8192, 1024},
           Case{1024, 1024, 8192, 1024},                  // exactly a power of two
           Case{1025, 1024, 8192, 2048},
           Case{2048, 1024, 8192, 2048},
           Case{2049, 1024, 8192, 4096},
           Case{8192, 1024, 8192, 8192},
           Case{8193, 1024, 8192, 8192},                  // above the limit
           Case{5000, 1024, 3000, 3000},                  // a limit no power of two
           Case{100, 1024, 600, 600},                     // a limit below the first size
           Case{100, 2048, INT32_MAX, 2048},
           Case{int64_t{1} << 30, 1024, INT32_MAX, 1 << 30},
           Case{(int64_t{1} << 30) + 1, 1024, INT32_MAX, INT32_MAX},
           Case{(int64_t{1} << 30) + 1, 1024, 1 << 30, 1 << 30},
           Case{int64_t{INT32_MAX} + 1, 1024, INT32_MAX, INT32_MAX},
           Case{kI64Max, 1024, INT32_MAX, INT32_MAX},     // a need no 32-bit count holds
           Case{kI64Max, 1024, 4096, 4096},
           Case{kI64Max - 1, 1, 3, 3},
       }) {
    EXPECT_EQ(doubled_window(c.need, c.base, c.limit), c.want) << c.need << " / " << c.base << " / " << c.limit;
  }
}

}  // namespace
