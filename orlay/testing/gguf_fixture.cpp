/*
 * Builds GGUF files in memory for tests, writes them out, and makes cut or bit-flipped copies of
 * their bytes. GgufBuilder keeps three stores in step: a gguf context with keys and tensor
 * entries, a ggml context with the tensors and their converted data, and records of the float
 * values before conversion. write() takes the header from gguf, appends the tensor data itself and
 * cuts out the placeholders of empty arrays. ByteWriter lays out little-endian bytes, which
 * write() also uses to find those placeholders. The Silero VAD functions fill a builder with one
 * fixed set of keys and tensors.
 */
#include "testing/gguf_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "gguf.h"

namespace orlay_testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at once, and the counter separates folders
  // within one process.
  path_ = fs::temp_directory_path() /
          ("ql-orlay-fixture-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing, which a destructor must not do.
  fs::remove_all(path_, ec);
}

TensorValues TensorValues::random(uint64_t seed) {
  TensorValues v;
  v.kind = Kind::kRandom;
  v.seed = seed;
  return v;
}

TensorValues TensorValues::of(std::vector<float> values) {
  TensorValues v;
  v.kind = Kind::kList;
  v.list = std::move(values);
  return v;
}

TensorValues TensorValues::by_index(std::function<float(int64_t)> f) {
  TensorValues v;
  v.kind = Kind::kFunction;
  v.function = std::move(f);
  return v;
}

TensorValues TensorValues::constant(float c) {
  return by_index([c](int64_t) { return c; });
}

namespace {

// Bytes of one array element in the file (a string: its u64 length, here 0).
size_t element_size(gguf_type type) {
  switch (type) {
    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
    // Covers the 64-bit types as well as the string's length.
    default: return 8;
  }
}

}  // namespace

struct GgufBuilder::Tensor {
  std::string name;
  std::vector<float> values;
};

GgufBuilder::GgufBuilder() : gguf_(gguf_init_empty()) {
  // The last argument turns allocation off: the context holds only tensor headers, with room for
  // 16384 of them, and tensor() allocates the data.
  ggml_init_params params{ggml_tensor_overhead() * 16384, nullptr, true};
  data_ = ggml_init(params);
}

GgufBuilder::~GgufBuilder() {
  for (Tensor* t : tensors_) delete t;
  // Tensor data lives in malloc'ed blocks owned through tensor->data.
  for (ggml_tensor* t = ggml_get_first_tensor(data_); t != nullptr; t = ggml_get_next_tensor(data_, t)) {
    std::free(t->data);
  }
  ggml_free(data_);
  gguf_free(gguf_);
}

// As with the other scalar setters, setting a key again replaces its value, so a test can change a
// key that a fixture has already written.
GgufBuilder& GgufBuilder::u32(const std::string& k, uint32_t v) { return gguf_set_val_u32(gguf_, k.c_str(), v), *this; }
GgufBuilder& GgufBuilder::i32(const std::string& k, int32_t v) { return gguf_set_val_i32(gguf_, k.c_str(), v), *this; }
GgufBuilder& GgufBuilder::u64(const std::string& k, uint64_t v) { return gguf_set_val_u64(gguf_, k.c_str(), v), *this; }
GgufBuilder& GgufBuilder::i64(const std::string& k, int64_t v) { return gguf_set_val_i64(gguf_, k.c_str(), v), *this; }
GgufBuilder& GgufBuilder::f32(const std::string& k, float v) { return gguf_set_val_f32(gguf_, k.c_str(), v), *this; }
GgufBuilder& GgufBuilder::boolean(const std::string& k, bool v) {
  return gguf_set_val_bool(gguf_, k.c_str(), v), *this;
}
GgufBuilder& GgufBuilder::str(const std::string& k, const std::string& v) {
  // The value is passed as a C string and so ends at its first zero byte.
  return gguf_set_val_str(gguf_, k.c_str(), v.c_str()), *this;
}

GgufBuilder& GgufBuilder::str_array(const std::string& k, const std::vector<std::string>& v) {
  std::vector<const char*> ptrs;
  for (const std::string& s : v) ptrs.push_back(s.c_str());
  gguf_set_arr_str(gguf_, k.c_str(), ptrs.data(), ptrs.size());
  return *this;
}

GgufBuilder& GgufBuilder::i32_array(const std::string& k, const std::vector<int32_t>& v) {
  gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
  return *this;
}

GgufBuilder& GgufBuilder::f32_array(const std::string& k, const std::vector<float>& v) {
  gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
  return *this;
}

GgufBuilder& GgufBuilder::remove(const std::string& k) { return gguf_remove_key(gguf_, k.c_str()), *this; }

GgufBuilder& GgufBuilder::empty_array(const std::string& k, gguf_type element_type) {
  // One placeholder element, cut out after writing.
  const uint64_t zero = 0;
  if (element_type == GGUF_TYPE_STRING) {
    const char* empty = "";
    gguf_set_arr_str(gguf_, k.c_str(), &empty, 1);
  } else {
    gguf_set_arr_data(gguf_, k.c_str(), element_type, &zero, 1);
  }
  // The key and type are what write() needs to find the placeholder again.
  empty_arrays_.emplace_back(k, element_type);
  return *this;
}

GgufBuilder& GgufBuilder::arch(const std::string& name, const std::string& variant) {
  str("general.architecture", name);
  if (!variant.empty()) str("stt.variant", variant);
  return *this;
}

GgufBuilder& GgufBuilder::tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                 const TensorValues& values) {
  if (ne.empty() || ne.size() > 4) throw std::invalid_argument("fixture tensor needs 1 to 4 extents");
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_BF16 && type != GGML_TYPE_Q8_0 &&
      type != GGML_TYPE_Q2_K && type != GGML_TYPE_Q4_K && type != GGML_TYPE_Q6_K) {
    throw std::invalid_argument("fixture tensors are F32, F16, BF16, Q8_0, Q2_K, Q4_K or Q6_K");
  }
  // Missing extents count as 1: {64, 32} becomes {64, 32, 1, 1}.
  int64_t full[4] = {1, 1, 1, 1};
  for (size_t i = 0; i < ne.size(); ++i) full[i] = ne[i];
  // Q8_0 packs values in blocks of 32, and a row has to be made of whole blocks.
  if (type == GGML_TYPE_Q8_0 && full[0] % 32 != 0) throw std::invalid_argument("Q8_0 needs ne[0] % 32 == 0");
  const int64_t n = full[0] * full[1] * full[2] * full[3];

  // Keeps the values as floats, so values_of returns them without the rounding of F16 or a
  // quantized type.
  auto* record = new Tensor{name, std::vector<float>(static_cast<size_t>(n))};
  tensors_.push_back(record);
  // Seeded per tensor, so the values depend on the seed alone and not on which tensors were added
  // before.
  std::mt19937_64 rng(values.seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int64_t i = 0; i < n; ++i) {
    float v = 0.0f;
    switch (values.kind) {
      case TensorValues::Kind::kRandom: v = dist(rng); break;
      // A list that is too short is filled up with zeros, and extra values are ignored.
      case TensorValues::Kind::kList: v = static_cast<size_t>(i) < values.list.size() ? values.list[static_cast<size_t>(i)] : 0.0f; break;
      case TensorValues::Kind::kFunction: v = values.function(i); break;
    }
    record->values[static_cast<size_t>(i)] = v;
  }

  ggml_tensor* t = ggml_new_tensor(data_, type, 4, full);
  ggml_set_name(t, name.c_str());
  // At least one byte, since malloc may return null for a size of zero, as with a tensor that has
  // a zero extent.
  t->data = std::malloc(std::max<size_t>(ggml_nbytes(t), 1));
  if (n == 0) {
    // nothing to convert
  } else if (type == GGML_TYPE_F32) {
    std::memcpy(t->data, record->values.data(), ggml_nbytes(t));
  } else if (type == GGML_TYPE_F16) {
    ggml_fp32_to_fp16_row(record->values.data(), static_cast<ggml_fp16_t*>(t->data), n);
  } else if (type == GGML_TYPE_BF16) {
    ggml_fp32_to_bf16_row(record->values.data(), static_cast<ggml_bf16_t*>(t->data), n);
  } else {
    // Converts row by row, here n / full[0] rows of full[0] values: {64, 32} gives 32 rows of 64.
    // The null pointer means no importance matrix.
    ggml_quantize_chunk(type, record->values.data(), t->data, 0, n / full[0], full[0], nullptr);
  }
  // Comes after the naming, since the entry is listed under the tensor's name.
  gguf_add_tensor(gguf_, t);
  return *this;
}

const std::vector<float>& GgufBuilder::values_of(const std::string& name) const {
  for (const Tensor* t : tensors_) {
    if (t->name == name) return t->values;
  }
  // An unknown name throws, so a misspelt one cannot pass for a tensor without values.
  throw std::out_of_range("no fixture tensor " + name);
}

bool GgufBuilder::write(const fs::path& path) const {
  // The header from ggml, the tensor data placed here: ggml's file writer
  // hands fwrite a null pointer for an empty array.
  const size_t meta = gguf_get_meta_size(gguf_);
  std::vector<uint8_t> bytes(meta);
  gguf_get_meta_data(gguf_, bytes.data());
  const size_t alignment = gguf_get_alignment(gguf_);
  for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
    const ggml_tensor* t = ggml_get_tensor(data_, gguf_get_tensor_name(gguf_, i));
    const size_t size = gguf_get_tensor_size(gguf_, i);
    if (t == nullptr || (t->data == nullptr && size > 0)) return false;
    const size_t at = bytes.size();
    // The data must land where the header says it does; a mismatch fails the write instead of
    // giving a file with shifted tensors.
    if (at != meta + gguf_get_tensor_offset(gguf_, i)) return false;
    // Rounds up to the alignment: with 32, a size of 100 becomes 131 / 32 * 32 = 128. The added
    // bytes are zero.
    const size_t padded = (size + alignment - 1) / alignment * alignment;
    bytes.resize(at + padded, 0);
    if (size > 0) std::memcpy(bytes.data() + at, t->data, size);
  }
  // Cutting bytes out of the header would move the tensor data away from its aligned offsets, so
  // the two cannot be combined.
  if (!empty_arrays_.empty() && !tensors_.empty()) {
    throw std::logic_error("a fixture with an empty array cannot carry tensors");
  }
  for (const auto& [key, type] : empty_arrays_) {
    // key length (u64), key, ARRAY (u32), element type (u32), count (u64), element
    ByteWriter head;
    // Starting with the key's length keeps the search from matching the tail of a longer key. The
    // count of 1 is the placeholder's.
    head.u64(key.size()).text(key).u32(GGUF_TYPE_ARRAY).u32(static_cast<uint32_t>(type)).u64(1);
    const auto at = std::search(bytes.begin(), bytes.end(), head.data().begin(), head.data().end());
    if (at == bytes.end()) return false;
    // The count is the last 8 bytes of the pattern: for a 3-byte key the pattern is 8 + 3 + 4 + 4
    // + 8 = 27 bytes and the count starts at 19.
    const auto count = at + static_cast<ptrdiff_t>(head.data().size()) - 8;
    std::fill(count, count + 8, 0);
    const size_t element = element_size(type);
    // Everything after the element moves up, which is why each key is searched for afresh.
    bytes.erase(count + 8, count + 8 + static_cast<ptrdiff_t>(element));
  }
  return write_file(path, bytes);
}

std::vector<uint8_t> GgufBuilder::bytes() const {
  // The file makes a round trip through a folder that is removed on return; a failed write gives
  // an empty vector.
  TempDir dir;
  const fs::path path = dir.file("model.gguf");
  if (!write(path)) return {};
  return read_file(path);
}

ByteWriter& ByteWriter::u8(uint8_t v) { return data_.push_back(v), *this; }
ByteWriter& ByteWriter::u32(uint32_t v) {
  // Shifting puts the low byte first on any host: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
ByteWriter& ByteWriter::i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
ByteWriter& ByteWriter::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
ByteWriter& ByteWriter::f32(float v) {
  uint32_t bits;
  // Copies the bit pattern instead of converting the number: 1.0f is written as 00 00 80 3F.
  std::memcpy(&bits, &v, 4);
  return u32(bits);
}
ByteWriter& ByteWriter::text(const std::string& s) {
  // Neither a length nor a terminator is added; a GGUF string needs its u64 length written first,
  // as write() does for its keys.
  data_.insert(data_.end(), s.begin(), s.end());
  return *this;
}
ByteWriter& ByteWriter::bytes(const std::vector<uint8_t>& b) {
  data_.insert(data_.end(), b.begin(), b.end());
  return *this;
}
bool ByteWriter::write(const fs::path& path) const { return write_file(path, data_); }

bool write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses stop the line from being parsed as a function declaration. A file that
  // cannot be opened gives an empty vector.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> truncated(const std::vector<uint8_t>& bytes, size_t length) {
  // A length past the end returns all the bytes.
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min(length, bytes.size())));
}

std::vector<uint8_t> bit_flipped(const std::vector<uint8_t>& bytes, size_t bit_index) {
  std::vector<uint8_t> out = bytes;
  // Bits count from the lowest of each byte: index 13 is bit 5 of byte 1. The byte position wraps
  // round, so a large index still hits the data, and flipping the same bit again restores it.
  if (!out.empty()) out[(bit_index / 8) % out.size()] ^= static_cast<uint8_t>(1u << (bit_index % 8));
  return out;
}

std::vector<HostileEpsilon> hostile_epsilons(const std::string& who, const std::vector<std::string>& keys) {
  std::vector<HostileEpsilon> rows;
  for (const std::string& key : keys) {
    // Two rows per key, because the values fail differently: comparisons such as v < 0 are false
    // for NaN, so a check for negatives alone would let it through.
    for (const auto& [value, text] : {std::pair{std::nanf(""), "nan"}, std::pair{-1.0f, "-1"}}) {
      rows.push_back({key + " = " + text, key, value, who + ": KV \"" + key + "\" value " + text + " is out of range"});
    }
  }
  return rows;
}

// The sizes depend on each other and on silero_vad_tensor_list: 129 channels are the 256 / 2 + 1
// bins of the FFT, and the five channel counts are the ends of four convolutions, one for each
// stride.
void silero_vad_keys(GgufBuilder& b) {
  b.arch("silero_vad")
      .u32("stt.frontend.sample_rate", 16000)
      .u32("stt.frontend.n_fft", 256)
      .u32("stt.frontend.hop_length", 128)
      .u32("stt.vad.frame_samples", 512)
      .u32("stt.silero_vad.context_samples", 64)
      .u32("stt.silero_vad.reflect_pad", 64)
      .u32("stt.silero_vad.lstm_hidden", 128)
      .i32_array("stt.silero_vad.encoder_channels", {129, 128, 64, 64, 128})
      .i32_array("stt.silero_vad.encoder_strides", {1, 2, 2, 1});
}

float silero_hashed(uint64_t seed, int64_t i, float scale) {
  // Adding 1 keeps index 0 from cancelling its own term. The products are formed before the XOR,
  // and unsigned overflow simply wraps.
  uint64_t x = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull ^ seed * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 31;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 29;
  // The remainder runs from 0 to 20000, which maps to -1 to 1 before scaling: 15000 gives 0.5 *
  // scale.
  return (static_cast<float>(x % 20001) / 10000.0f - 1.0f) * scale;
}

const std::vector<SileroTensor>& silero_vad_tensor_list() {
  // Extents put the input width first. The 512 of the LSTM tensors is 4 * 128, one block of the
  // hidden size for each of three gates and the cell input.
  static const std::vector<SileroTensor> list = {
      {"frontend.stft_basis", {256, 258}, 0.02f}, {"enc.0.conv.weight", {3, 129, 128}, 0.05f},
      {"enc.0.conv.bias", {128}, 0.1f},          {"enc.1.conv.weight", {3, 128, 64}, 0.05f},
      {"enc.1.conv.bias", {64}, 0.1f},           {"enc.2.conv.weight", {3, 64, 64}, 0.08f},
      {"enc.2.conv.bias", {64}, 0.1f},           {"enc.3.conv.weight", {3, 64, 128}, 0.08f},
      {"enc.3.conv.bias", {128}, 0.1f},          {"lstm.weight_ih", {128, 512}, 0.1f},
      {"lstm.weight_hh", {128, 512}, 0.1f},      {"lstm.bias_ih", {512}, 0.1f},
      {"lstm.bias_hh", {512}, 0.1f},             {"head.weight", {128}, 3.0f},
      {"head.bias", {1}, 0.2f},
  };
  return list;
}

void silero_vad_tensors(GgufBuilder& b, uint64_t seed, const std::string& skip) {
  uint64_t s = seed;
  for (const SileroTensor& t : silero_vad_tensor_list()) {
    if (t.name != skip) {
      const float scale = t.scale;
      b.tensor(t.name, GGML_TYPE_F32, t.ne,
               TensorValues::by_index([s, scale](int64_t i) { return silero_hashed(s, i, scale); }));
    }
    // Advances for the skipped tensor too, so the others keep their values whichever one is left
    // out.
    ++s;
  }
}

}  // namespace orlay_testing
