// The run-phase tables keep the layout the goal table parses, and a row
// holds the least figures of the counted runs after the warm-up.
#include "phase_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using orlay_bench::PhaseTable;

// The format attribute makes the compiler check each call's arguments against its format string. A
// result longer than 255 characters would be cut.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  return line;
}

// Mixes widths 9 and 11 and precisions 1 and 2, so a swapped width or precision shows in the
// compared strings.
PhaseTable decoder_table() {
  PhaseTable t;
  t.figures = {{"mel_ms", 9, 1}, {"enc_ms/win", 11, 1}, {"prefill", 9, 1}, {"ms/step", 11, 2}};
  t.counts = {"steps"};
  return t;
}

// The expected lines come from one whole printf format, while PhaseTable joins separately
// formatted cells, so a lost space or newline fails here.
TEST(PhaseTable, ColumnsLineUpAsTheFamiliesPrintedThem) {
  const PhaseTable t = decoder_table();
  EXPECT_EQ(t.header(), printed("%-6s %-7s %9s %11s %9s %11s %6s\n", "type", "threads", "mel_ms", "enc_ms/win",
                                "prefill", "ms/step", "steps"));
  EXPECT_EQ(t.row("q8_0", 4, {12.34, 1234.56, 7.0, 0.125}, {447}),
            printed("%-6s %-7d %9.1f %11.1f %9.1f %11.2f %6d\n", "q8_0", 4, 12.34, 1234.56, 7.0, 0.125, 447));

  PhaseTable nar;
  nar.type_column = false;
  nar.figures = {{"mel_ms", 9, 1}, {"draft_ms", 9, 2}};
  nar.counts = {"draft", "n_all"};
  EXPECT_EQ(nar.header(), printed("%-7s %9s %9s %6s %6s\n", "threads", "mel_ms", "draft_ms", "draft", "n_all"));
  // The null type is never formatted, because type_column is false.
  EXPECT_EQ(nar.row(nullptr, 1, {3.0, 0.256}, {21, 143}),
            printed("%-7d %9.1f %9.2f %6d %6d\n", 1, 3.0, 0.256, 21, 143));
}

TEST(PhaseTable, BestOfRunsDropsTheWarmUpAndRunsThatDoNotCount) {
  const PhaseTable t = decoder_table();
  // Run 0 warms up (fastest of all, dropped); run 2 does not count.
  const std::vector<std::vector<double>> figures = {
      {0.1, 0.1, 0.1, 0.1}, {5, 9, 3, 8}, {1, 1, 1, 1}, {4, 10, 6, 2}, {7, 8, 5, 9}};
  // Counts the calls, and so picks the figures of each run.
  int call = 0;
  const orlay_bench::BestRuns best = orlay_bench::best_of_runs(t, 4, [&](double* v, int* n) {
    const int r = call++;
    for (size_t k = 0; k < 4; ++k) v[k] = figures[static_cast<size_t>(r)][k];
    n[0] = 100 + r;
    return r != 2;
  });
  // Four runs plus the warm-up; the rejected run is not repeated.
  EXPECT_EQ(call, 5);
  // Each column takes its own minimum over runs 1, 3 and 4: the first is min(5, 4, 7) = 4, the
  // second min(9, 10, 8) = 8.
  EXPECT_EQ(best.best, (std::vector<double>{4, 8, 3, 2}));
  // Counts come from the last counted run, 100 + 4, not from the fastest.
  EXPECT_EQ(best.counts, std::vector<int>{104});
}

TEST(PhaseTable, NoCountedRunLeavesInfinityAndZeroCounts) {
  const PhaseTable t = decoder_table();
  // The 9 lands in the scratch counts, which are copied out only for a counted run.
  const orlay_bench::BestRuns none = orlay_bench::best_of_runs(t, 3, [](double*, int* n) {
    n[0] = 9;
    return false;
  });
  for (const double b : none.best) EXPECT_TRUE(std::isinf(b));
  EXPECT_EQ(none.counts, std::vector<int>{0});
}

TEST(PhaseTable, RunsArgumentIsAtLeastOne) {
  char name[] = "bench", two[] = "2", zero[] = "0";
  char* with_two[] = {name, two};
  char* with_zero[] = {name, zero};
  // With argc 1 the "2" in argv[1] is not read.
  EXPECT_EQ(orlay_bench::runs_arg(1, with_two), 3);
  EXPECT_EQ(orlay_bench::runs_arg(1, with_two, 2), 2);
  EXPECT_EQ(orlay_bench::runs_arg(2, with_two), 2);
  EXPECT_EQ(orlay_bench::runs_arg(2, with_zero), 1);
}

}  // namespace
