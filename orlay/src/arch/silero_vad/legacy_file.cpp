// The older single-file silero format: a fixed header, then tensor records
// under the training framework's names, back to back up to the end of the file.
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "arch/silero_vad/silero_vad.h"
#include "session/session_graph.h"
#include "core/log.h"

namespace orlay::silero_vad {

namespace {

// Loads a model in two passes over the file. scan goes front to back, checks the header against
// fixed values and each record against a catalog, and notes where the tensor data starts without
// reading it. load_legacy_body then creates and binds the tensors, allocates their storage, seeks
// back to each noted position, converts the values to 32-bit floats and uploads them. Derived
// weights come last because they need the uploaded ones. load_legacy_bin clears the result first
// and turns a failed allocation into a status, so a failed load leaves it null.
constexpr uint32_t kMagic = 0x67676D6Cu;
constexpr uint32_t kGeometry[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};

// Maps a record's name in the file to the tensor name used in the model, with the exact shape it
// must have. Dimensions past n_dims are zero and not compared.
struct CatalogEntry {
  const char* legacy_name;
  const char* name;
  uint32_t n_dims;
  uint32_t dims[3];
};

// Records may come in any order in the file; the index here is also the index into the found
// array, which ties the two passes together.
constexpr CatalogEntry kCatalog[15] = {
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128, 0, 0}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128, 0, 0}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512, 0}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512, 0}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512, 0, 0}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512, 0, 0}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128, 0, 0}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {0, 0, 0}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
};

// position is the byte offset of the tensor's data, past its record header, so the second pass can
// seek straight to it.
struct Found {
  bool seen = false;
  uint32_t ftype = 0;
  int64_t n_elements = 0;
  std::streamoff position = 0;
};

// Every read is bounded by the bytes left in the file.
class Reader {
 public:
  // Opening at the end lets tellg give the file size before rewinding. If opening fails,
  // remaining_ stays 0 and in_ is false, so the first read fails.
  explicit Reader(const char* path) : in_(path, std::ios::binary | std::ios::ate) {
    if (in_) {
      const std::streamoff size = in_.tellg();
      if (size >= 0) remaining_ = static_cast<uint64_t>(size);
      in_.seekg(0);
    }
  }
  bool read(void* out, uint64_t size) {
    if (!in_ || remaining_ < size) return false;
    if (!in_.read(static_cast<char*>(out), static_cast<std::streamsize>(size))) return false;
    remaining_ -= size;
    return true;
  }
  // Assembles the value from little-endian bytes, whatever the host's byte order: 00 02 00 00
  // gives 512.
  bool u32(uint32_t& v) {
    unsigned char b[4];
    if (!read(b, 4)) return false;
    v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
        static_cast<uint32_t>(b[3]) << 24;
    return true;
  }
  bool skip(uint64_t size) {
    // Seeking past the end of a file need not fail by itself, so the size is checked first.
    if (remaining_ < size) return false;
    in_.seekg(static_cast<std::streamoff>(size), std::ios::cur);
    if (!in_) return false;
    remaining_ -= size;
    return true;
  }
  bool seek(std::streamoff position) {
    in_.seekg(position);
    return static_cast<bool>(in_);
  }
  // Leaves remaining_ alone, which is 0 once scan has succeeded. The ranges passed here were
  // checked against the file size during that scan.
  bool read_at(std::streamoff position, void* out, size_t size) {
    return seek(position) && static_cast<bool>(in_.read(static_cast<char*>(out), static_cast<std::streamsize>(size)));
  }
  std::streamoff position() { return in_.tellg(); }
  uint64_t remaining() const { return remaining_; }

 private:
  std::ifstream in_;
  uint64_t remaining_ = 0;
};

// Widens a 16-bit float to 32 bits; every half value has an exact 32-bit counterpart.
float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t bits = 0;
  if (exponent == 0x1F) {
    // Infinities and NaNs stay what they are, and the loader rejects them afterwards.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // Moves the exponent from bias 15 to bias 127, a difference of 112. 0x3C00 has exponent 15,
    // which becomes 127, and the result is 1.0.
    bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa != 0) {
    // Subnormal halves are normal as 32-bit floats: the mantissa is shifted until its leading bit
    // reaches the implicit place, lowering the exponent each time. A mantissa of 1 takes ten
    // shifts, so e ends at 103 and the value is 2^-24.
    int32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint32_t>(e) << 23) | ((mantissa & 0x3FFu) << 13);
  } else {
    bits = sign;
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

orlay_status bad_file() {
  engine_log(ORLAY_LOG_ERROR, "%s: invalid or unsupported Silero .bin", kWho);
  return ORLAY_ERR_GGUF_LOAD;
}

// Scans the header and the records; fills `found` and the version major.
bool scan(Reader& r, Found (&found)[15], uint32_t& major) {
  uint32_t magic = 0, name_length = 0;
  char name[10];
  if (!r.u32(magic) || magic != kMagic || !r.u32(name_length) || name_length != 10) return false;
  if (!r.read(name, sizeof name) || std::memcmp(name, "silero-16k", 10) != 0) return false;
  uint32_t minor = 0, patch = 0;
  if (!r.u32(major) || !r.u32(minor) || !r.u32(patch)) return false;
  // Two versions pass, and they differ in their major number, so the caller can tell them apart by
  // major alone.
  if (!(major == 5 && minor == 1 && patch == 2) && !(major == 6 && minor == 2 && patch == 0)) return false;
  // The loader fills the hyperparameters with constants instead of values from the file, so a file
  // with other geometry has to be refused here.
  for (const uint32_t expected : kGeometry) {
    uint32_t v = 0;
    if (!r.u32(v) || v != expected) return false;
  }
  // The records carry no count, so the file must end exactly after one. Stray bytes at the end are
  // parsed as another record and fail the scan.
  while (r.remaining() > 0) {
    uint32_t n_dims = 0, length = 0, ftype = 0;
    if (!r.u32(n_dims) || !r.u32(length) || !r.u32(ftype)) return false;
    // These limits protect the fixed arrays below: dims has 3 places and tensor_name has 128. An
    // ftype of 0 means 32-bit values and 1 means 16-bit ones.
    if (n_dims > 3 || length < 1 || length > 128 || ftype > 1) return false;
    uint32_t dims[3] = {0, 0, 0};
    for (uint32_t d = 0; d < n_dims; ++d) {
      if (!r.u32(dims[d])) return false;
    }
    char tensor_name[128];
    if (!r.read(tensor_name, length)) return false;
    int index = -1;
    for (int i = 0; i < 15; ++i) {
      // The name in the file has no terminator, so lengths are compared before the bytes.
      if (std::strlen(kCatalog[i].legacy_name) == length && std::memcmp(kCatalog[i].legacy_name, tensor_name, length) == 0) {
        index = i;
        break;
      }
    }
    // Unknown and repeated tensors are both refused. With no repeats possible, the final loop over
    // found proves that each catalog entry occurs exactly once.
    if (index < 0 || found[index].seen) return false;
    const CatalogEntry& entry = kCatalog[index];
    if (n_dims != entry.n_dims) return false;
    int64_t n_elements = 1;
    for (uint32_t d = 0; d < n_dims; ++d) {
      // Checking each dimension before multiplying bounds the product by the catalog; the largest
      // is 256 * 1 * 258 = 66048. A record with no dimensions keeps the starting value of 1 and is
      // a scalar.
      if (dims[d] != entry.dims[d]) return false;
      n_elements *= dims[d];
    }
    const uint64_t data_size = static_cast<uint64_t>(n_elements) * (ftype == 0 ? 4u : 2u);
    if (data_size > r.remaining()) return false;
    // The position must be taken before the skip, while the stream still stands at the first data
    // byte.
    found[index] = {true, ftype, n_elements, r.position()};
    if (!r.skip(data_size)) return false;
  }
  for (const Found& f : found) {
    if (!f.seen) return false;
  }
  return true;
}

orlay_status load_legacy_body(const char* path, const orlay_model_params& params, orlay_model** out) {
  const int64_t start = engine_now_us();
  Reader r(path);
  Found found[15];
  uint32_t major = 0;
  if (!scan(r, found, major)) return bad_file();

  // The unique_ptr owns the model until release at the end, so the early returns below destroy it.
  auto model = std::make_unique<Model>();
  model->descriptor = &descriptor;
  model->variant = major == 5 ? "silero-vad-v5.1.2" : "silero-vad-v6.2.0";
  model->metadata["general.architecture"] = "silero_vad";
  model->metadata["general.version"] = major == 5 ? "5.1.2" : "6.2.0";
  model->metadata["stt.variant"] = model->variant;

  Hparams& hp = model->hparams;
  const int32_t channels[5] = {129, 128, 64, 64, 128};
  const int32_t strides[4] = {1, 2, 2, 1};
  // Time steps left after each layer, following the strides: 4 / 1 = 4, 4 / 2 = 2, 2 / 2 = 1, 1 /
  // 1 = 1.
  const int32_t steps[4] = {4, 2, 1, 1};
  std::memcpy(hp.encoder_channels, channels, sizeof channels);
  std::memcpy(hp.encoder_strides, strides, sizeof strides);
  std::memcpy(hp.enc_steps, steps, sizeof steps);
  hp.n_stft = 4;
  hp.n_freq = 129;
  hp.n_freq_padded = 136;
  hp.window_samples = 576;
  hp.padded_samples = 640;

  // The last field is no_alloc: the context has room for 15 tensor headers and no data, which
  // alloc_weights provides later.
  const ggml_init_params init = {15 * ggml_tensor_overhead(), nullptr, true};
  model->store.ctx = ggml_init(init);
  if (model->store.ctx == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
  for (const CatalogEntry& entry : kCatalog) {
    // Missing dimensions become 1, so the scalar head bias is a tensor of one element.
    int64_t ne[3] = {1, 1, 1};
    for (uint32_t d = 0; d < entry.n_dims; ++d) ne[d] = entry.dims[d];
    // The file stores the basis as 256 x 1 x 258; dropping the middle dimension makes it a 256 x
    // 258 matrix without changing the element order.
    ggml_tensor* t = std::strcmp(entry.name, "frontend.stft_basis") == 0
                         ? ggml_new_tensor_2d(model->store.ctx, GGML_TYPE_F32, ne[0], ne[2])
                         : ggml_new_tensor_3d(model->store.ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2]);
    ggml_set_name(t, entry.name);
  }
  if (const orlay_status s = bind_tensors(model->store.ctx, hp, model->weights); s != ORLAY_OK) return s;
  if (const orlay_status s = alloc_weights(*model, &params); s != ORLAY_OK) return s;

  for (int i = 0; i < 15; ++i) {
    const Found& f = found[i];
    const size_t count = static_cast<size_t>(f.n_elements);
    std::vector<float> values(count);
    if (f.ftype == 0) {
      if (!r.read_at(f.position, values.data(), count * sizeof(float))) return bad_file();
    } else {
      std::vector<uint16_t> halves(count);
      if (!r.read_at(f.position, halves.data(), count * sizeof(uint16_t))) return bad_file();
      for (size_t j = 0; j < count; ++j) values[j] = half_to_float(halves[j]);
    }
    // One NaN would spread through the recurrent state into later frames, so non-finite weights
    // fail the load.
    for (const float v : values) {
      if (!std::isfinite(v)) return bad_file();
    }
    ggml_tensor* t = ggml_get_tensor(model->store.ctx, kCatalog[i].name);
    ggml_backend_tensor_set(t, values.data(), 0, count * sizeof(float));
  }
  if (const orlay_status s = derive_weights(*model); s != ORLAY_OK) return s;
  model->init_caps_plain();
  model->roles = ORLAY_ROLE_VAD;
  model->features |= 8u;
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

}  // namespace

orlay_status load_legacy_bin(const char* path, const orlay_model_params& params, orlay_model** out) {
  // The pointer is tested before it is cleared, and cleared before path is tested, so a null path
  // also leaves a null result.
  if (out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (path == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // The vectors, strings and model allocated while loading can throw bad_alloc; it is caught here
  // and returned as a status.
  try {
    return load_legacy_body(path, params, out);
  } catch (const std::bad_alloc&) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
}

}  // namespace orlay::silero_vad
