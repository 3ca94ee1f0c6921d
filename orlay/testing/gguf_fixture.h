// Test fixtures: model files written at test time. GgufBuilder writes a GGUF
// file with chosen keys (each in the exact GGUF type named by its setter) and
// chosen tensors; ByteWriter assembles the older single-file formats and
// corrupted files byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace orlay_testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// How a tensor's values are made: random in [-1, 1) from a seed, a given list,
// or a function of the flat index.
struct TensorValues {
  enum class Kind { kRandom, kList, kFunction } kind = Kind::kRandom;
  uint64_t seed = 1;
  std::vector<float> list;
  std::function<float(int64_t)> function;

  static TensorValues random(uint64_t seed);
  static TensorValues of(std::vector<float> values);
  static TensorValues by_index(std::function<float(int64_t)> f);
  static TensorValues constant(float v);
};

class GgufBuilder {
 public:
  GgufBuilder();
  ~GgufBuilder();
  GgufBuilder(const GgufBuilder&) = delete;
  GgufBuilder& operator=(const GgufBuilder&) = delete;

  // Keys, each written with the GGUF type its name says. A key set twice keeps
  // the last value.
  GgufBuilder& u32(const std::string& key, uint32_t v);
  GgufBuilder& i32(const std::string& key, int32_t v);
  GgufBuilder& u64(const std::string& key, uint64_t v);
  GgufBuilder& i64(const std::string& key, int64_t v);
  GgufBuilder& f32(const std::string& key, float v);
  GgufBuilder& boolean(const std::string& key, bool v);
  GgufBuilder& str(const std::string& key, const std::string& v);
  GgufBuilder& str_array(const std::string& key, const std::vector<std::string>& v);
  GgufBuilder& i32_array(const std::string& key, const std::vector<int32_t>& v);
  GgufBuilder& f32_array(const std::string& key, const std::vector<float>& v);
  // An array of no elements (ggml's writer cannot write one; the file is
  // patched after writing, so such a file carries no tensors).
  GgufBuilder& empty_array(const std::string& key, gguf_type element_type);
  GgufBuilder& remove(const std::string& key);

  // general.architecture and, when not empty, stt.variant.
  GgufBuilder& arch(const std::string& name, const std::string& variant = "");

  // A tensor of 1 to 4 extents (ggml order, fastest first) of type F32, F16,
  // BF16, Q8_0, Q2_K, Q4_K or Q6_K (ne[0] a multiple of the block: 32, 256). Values are
  // made in F32 and converted.
  GgufBuilder& tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                      const TensorValues& values = TensorValues::random(1));

  // The F32 values a tensor was made from (before conversion).
  const std::vector<float>& values_of(const std::string& name) const;

  // Writes the file; false when it cannot be written.
  bool write(const std::filesystem::path& path) const;
  // The file's bytes.
  std::vector<uint8_t> bytes() const;

 private:
  struct Tensor;
  gguf_context* gguf_;
  ggml_context* data_;
  std::vector<Tensor*> tensors_;
  std::vector<std::pair<std::string, gguf_type>> empty_arrays_;
};

// Little-endian byte assembly for hand-made files.
class ByteWriter {
 public:
  ByteWriter& u8(uint8_t v);
  ByteWriter& u32(uint32_t v);
  ByteWriter& i32(int32_t v);
  ByteWriter& u64(uint64_t v);
  ByteWriter& f32(float v);
  ByteWriter& text(const std::string& s);  // raw bytes, no length
  ByteWriter& bytes(const std::vector<uint8_t>& b);
  const std::vector<uint8_t>& data() const { return data_; }
  bool write(const std::filesystem::path& path) const;

 private:
  std::vector<uint8_t> data_;
};

bool write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::filesystem::path& path);

// Corruptions for fuzz-style tests.
std::vector<uint8_t> truncated(const std::vector<uint8_t>& bytes, size_t length);
std::vector<uint8_t> bit_flipped(const std::vector<uint8_t>& bytes, size_t bit_index);

// A hostile value of a normalisation epsilon key and the line the refused
// load logs: "<who>: KV "<key>" value <value> is out of range".
struct HostileEpsilon {
  std::string name;  // "<key> = <value>"
  std::string key;
  float value;
  std::string line;
};
// NaN and -1 for each key.
std::vector<HostileEpsilon> hostile_epsilons(const std::string& who, const std::vector<std::string>& keys);

// The keys of a voice-activity model of the real shape (16 kHz, 512-sample
// frames, the encoder's four layers).
void silero_vad_keys(GgufBuilder& b);
// Small deterministic values in [-scale, scale] from a seed and an index:
// weights that keep the voice-activity network away from saturation.
float silero_hashed(uint64_t seed, int64_t i, float scale);
// Its tensors at that shape, and the scale of each one's values.
struct SileroTensor {
  std::string name;
  std::vector<int64_t> ne;
  float scale;
};
const std::vector<SileroTensor>& silero_vad_tensor_list();
// Every tensor but `skip`, the first seeded with `seed`, the next with seed + 1...
void silero_vad_tensors(GgufBuilder& b, uint64_t seed = 7, const std::string& skip = "");

}  // namespace orlay_testing
