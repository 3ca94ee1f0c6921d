/*
 * Runs the engine on a repeatable clip and compares its text with a reference's greedy decoding. A
 * test opens a session, runs it inside a named dump stage, reads the reference's steps back from a
 * text file and joins their bytes for the comparison. Only the steps before the first near-tie
 * count, since rounding could tip a near-tie either way.
 */
#include "testing/lm_reference_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "dump/dump.h"
#include "testing/reference_kit.h"

namespace orlay_testing {

namespace fs = std::filesystem;

// dump_dir() has to run before dump_enabled() is asked, because it sets the folder and starts
// dumping. The static keeps the first answer for the whole process.
const fs::path& enabled_dump_dir() {
  static const fs::path dir = [] {
    const fs::path d = dump_dir();
    return orlay::dump_enabled() ? d : fs::path();
  }();
  return dir;
}

::testing::AssertionResult open_session(const fs::path& path, int32_t kv_type, orlay_model** model,
                                        orlay_session** session) {
  const orlay_status loaded = orlay_model_load_file(path.c_str(), nullptr, model);
  if (loaded != ORLAY_OK) return ::testing::AssertionFailure() << "model load: " << loaded;
  orlay_session_params sp{};
  sp.struct_size = sizeof(sp);
  sp.n_threads = 1;
  sp.kv_type = kv_type;
  // When this fails the loaded model stays in *model, and the caller still has to free it.
  const orlay_status opened = orlay_session_init(*model, &sp, session);
  if (opened != ORLAY_OK) return ::testing::AssertionFailure() << "session init: " << opened;
  return ::testing::AssertionSuccess();
}

void write_i32(const fs::path& path, const std::vector<int32_t>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

std::vector<float> noise_clip(int32_t n) {
  std::mt19937 rng(5);
  std::vector<float> pcm(static_cast<size_t>(n));
  // A distribution may hold back a spare value between calls. A new one for each sample starts
  // without it, so each sample depends on the generator alone and a shorter clip is a prefix of a
  // longer one.
  for (float& v : pcm) v = std::normal_distribution<float>(0.0f, 0.1f)(rng);
  return pcm;
}

orlay_status run_in_stage(orlay_session* session, const std::vector<float>& pcm, const orlay_run_params& rp,
                          const std::string& stage) {
  orlay::dump_push_stage(stage.c_str());
  const orlay_status status = orlay_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp);
  orlay::dump_pop_stage();
  return status;
}

std::vector<GreedyStep> clear_greedy_steps(const fs::path& file, double clear_margin) {
  std::ifstream greedy(file);
  std::vector<GreedyStep> steps;
  std::string line;
  while (std::getline(greedy, line)) {
    std::istringstream in(line);
    GreedyStep step;
    double margin = 0.0;
    std::string hex;
    in >> step.id >> margin >> hex;
    // Stops instead of skipping the line: each later step was decoded after this uncertain choice,
    // so it says nothing about an engine that chose otherwise. A blank line leaves the margin at 0
    // and stops here too.
    if (margin < clear_margin) break;
    // Two hex digits make one byte, so "4869" becomes "Hi"; a missing column or "-" adds nothing.
    for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
      step.bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    steps.push_back(step);
  }
  return steps;
}

std::string bytes_of(const std::vector<GreedyStep>& steps) {
  std::string out;
  for (const GreedyStep& s : steps) out += s.bytes;
  return out;
}

void expect_same_text(const std::string& raw, const std::string& expected, size_t clear_steps) {
  ASSERT_GT(clear_steps, 0u);
  // Either text may end first, so "abcd" against "abc" compares three bytes and passes.
  const size_t common = std::min(raw.size(), expected.size());
  EXPECT_GT(common, 0u);
  EXPECT_EQ(raw.substr(0, common), expected.substr(0, common)) << clear_steps << " clear steps";
  std::cout << clear_steps << " clear greedy steps, " << common << " bytes compared\n";
}

}  // namespace orlay_testing
