// What the audio-language families' reference tests share: the dump folder,
// the prompt handed to the reference, a seeded clip, and the check of the
// engine's text against the reference's clear greedy steps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "orlay/orlay.h"

namespace orlay_testing {

// This process's dump folder, switched on before the engine first looks;
// empty when dumping was settled off already.
const std::filesystem::path& enabled_dump_dir();

// The file loaded into a one-thread session with the cache type `kv_type`
// (1 F32, 0 the default F16).
::testing::AssertionResult open_session(const std::filesystem::path& path, int32_t kv_type, orlay_model** model,
                                        orlay_session** session);

// Little-endian int32 values, as the references read prompts.
void write_i32(const std::filesystem::path& path, const std::vector<int32_t>& values);

// `n` samples of seeded normal noise (standard deviation 0.1).
std::vector<float> noise_clip(int32_t n);

// One run with its dumps under the stage `stage`.
orlay_status run_in_stage(orlay_session* session, const std::vector<float>& pcm, const orlay_run_params& rp,
                          const std::string& stage);

// The reference's greedy steps (lines "id margin [hex bytes]") up to the
// first whose top-two margin is below `clear_margin`.
struct GreedyStep {
  int32_t id = 0;
  std::string bytes;  // the hex column decoded; empty for "-" or none
};
std::vector<GreedyStep> clear_greedy_steps(const std::filesystem::path& file, double clear_margin = 1e-3);
// Their bytes, one after the other.
std::string bytes_of(const std::vector<GreedyStep>& steps);

// The engine's text and the reference's agree over their common length, of
// which there is some, after at least one clear step.
void expect_same_text(const std::string& raw, const std::string& expected, size_t clear_steps);

}  // namespace orlay_testing
