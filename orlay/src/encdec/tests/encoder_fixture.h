// The parts of a test model file that cohere and canary share: the
// conformer encoder (its keys under a family's prefix and its seeded
// tensors), the unigram vocabulary's and the 128-band per-feature log-mel
// front end's keys, a writer that applies a fixture's edits for broken
// files, and speech-like test audio.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"

namespace encdec_test {

// Another type or shape for one tensor of a fixture.
struct TensorEdit {
  ggml_type type;
  std::vector<int64_t> ne;
};

// Writes keys and tensors into a builder, leaving out those named in `omit`
// and giving the tensors of `tensor_override` and `values_override` another
// type or shape and other values. Seeded tensors take consecutive seeds from
// `seed * 1000`, so the same calls in the same order give the same file.
class FixtureWriter {
 public:
  FixtureWriter(orlay_testing::GgufBuilder& b, const std::set<std::string>& omit,
                const std::map<std::string, TensorEdit>& tensor_override,
                const std::map<std::string, orlay_testing::TensorValues>& values_override, uint64_t seed);

  orlay_testing::GgufBuilder& builder() { return b_; }
  bool omitted(const std::string& name) const { return omit_.count(name) != 0; }
  uint64_t next_seed() { return seed_n_++; }

  void u32(const std::string& key, uint32_t v);
  void f32(const std::string& key, float v);
  void str(const std::string& key, const std::string& v);
  void boolean(const std::string& key, bool v);
  void strs(const std::string& key, const std::vector<std::string>& v);
  void ints(const std::string& key, const std::vector<int32_t>& v);

  void put(const std::string& name, ggml_type type, std::vector<int64_t> ne, const orlay_testing::TensorValues& v);
  // Seeded values of scale 1 / sqrt(fan_in).
  void mat(const std::string& name, std::vector<int64_t> ne, float fan_in, ggml_type type);
  // A seeded F32 vector.
  void vec(const std::string& name, int64_t n, float scale = 0.1f);
  // <name>.weight around 1 and a seeded <name>.bias.
  void norm(const std::string& name, int64_t n);
  void constant(const std::string& name, std::vector<int64_t> ne, float v);

 private:
  orlay_testing::GgufBuilder& b_;
  const std::set<std::string>& omit_;
  const std::map<std::string, TensorEdit>& tensor_override_;
  const std::map<std::string, orlay_testing::TensorValues>& values_override_;
  uint64_t seed_n_;
};

// A conformer encoder: subsampling by 8 through three 3x3 convolutions with
// two pointwise ones between, then relative-position attention blocks.
struct EncoderShape {
  int32_t layers;
  int32_t d_model;
  int32_t heads;
  int32_t d_ff;
  int32_t conv_kernel;
  int32_t channels;  // subsampling channels
  int32_t pos_emb_max_len;
  ggml_type matrix_type;
  ggml_type conv_type;  // pointwise and depthwise kernels
};

// stt.<family>.encoder.* keys.
void encoder_keys(FixtureWriter& w, const std::string& family, const EncoderShape& e);
// enc.pre_encode.* and enc.blocks.*, the first seeded tensors of the file.
void encoder_tensors(FixtureWriter& w, const EncoderShape& e);
// A unigram vocabulary: its pieces ("<unk>" unknown, "<|...|>" control, the
// rest normal), the end and unknown (0) ids, and the languages en and de.
void sentencepiece_keys(FixtureWriter& w, const std::vector<std::string>& pieces, int32_t eos);
// stt.frontend.*: 128 mel bands, n_fft 512, per-feature normalisation.
void frontend_keys(FixtureWriter& w);

// Deterministic speech-like audio.
std::vector<float> test_audio(int32_t n, uint32_t seed);

}  // namespace encdec_test
