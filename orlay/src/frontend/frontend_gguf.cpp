#include "frontend/frontend_gguf.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace orlay {

namespace {

// Collects the first failure of a load; every reader is a no-op after it.
class KeyReader {
 public:
  KeyReader(const gguf_context* ctx, const char* who) : ctx_(ctx), who_(who ? who : "frontend") {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(const std::string& text) {
    if (error_.empty()) error_ = who_ + ": " + text;
  }

  bool has(const char* key) const { return gguf_find_key(ctx_, key) >= 0; }

  // Reads a positive UINT32 into `out` when present; `required` makes absence an error.
  void u32(const char* key, int32_t& out, bool required) {
    const int64_t id = find(key, GGUF_TYPE_UINT32, required);
    if (id < 0) return;
    const uint32_t v = gguf_get_val_u32(ctx_, id);
    if (v == 0 || v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      fail("KV \"" + std::string(key) + "\" has invalid value " + std::to_string(v));
      return;
    }
    out = static_cast<int32_t>(v);
  }

  // Reads a finite FLOAT32 into `out` when present. Returns whether it was read.
  bool f32(const char* key, float& out) {
    const int64_t id = find(key, GGUF_TYPE_FLOAT32, false);
    if (id < 0) return false;
    const float v = gguf_get_val_f32(ctx_, id);
    if (!std::isfinite(v)) {
      fail("KV \"" + std::string(key) + "\" is not a finite number");
      return false;
    }
    out = v;
    return true;
  }

  void boolean(const char* key, bool& out) {
    const int64_t id = find(key, GGUF_TYPE_BOOL, false);
    if (id >= 0) out = gguf_get_val_bool(ctx_, id);
  }

  // Reads a STRING that must be one of `allowed`.
  void name(const char* key, std::string& out, std::initializer_list<const char*> allowed) {
    const int64_t id = find(key, GGUF_TYPE_STRING, false);
    if (id < 0) return;
    const char* v = gguf_get_val_str(ctx_, id);
    const std::string value = v ? v : "";
    for (const char* a : allowed) {
      if (value == a) {
        out = value;
        return;
      }
    }
    std::string list;
    for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
    fail("KV \"" + std::string(key) + "\" has unknown value \"" + value + "\" (expected one of " + list + ")");
  }

 private:
  int64_t find(const char* key, gguf_type expected, bool required) {
    if (failed()) return -1;
    const int64_t id = gguf_find_key(ctx_, key);
    if (id < 0) {
      if (required) fail("required KV \"" + std::string(key) + "\" missing or wrong type");
      return -1;
    }
    const gguf_type type = gguf_get_kv_type(ctx_, id);
    if (type != expected) {
      fail(std::string(required ? "required" : "optional") + " KV \"" + key + "\" has wrong type " +
           gguf_type_name(type) + " (expected " + gguf_type_name(expected) + ")");
      return -1;
    }
    return id;
  }

  const gguf_context* ctx_;
  std::string who_;
  std::string error_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A front-end table read from the model file.
struct Table {
  bool present = false;
  int64_t ne0 = 0;
  int64_t ne1 = 0;
  std::vector<float> values;
};

// Reads the F32 tensor `name` with exactly `count` finite values. Absent is
// not an error (present stays false).
Table read_table(const gguf_context* ctx, const std::string& path, const char* name, size_t count,
                 KeyReader& reader) {
  Table table;
  if (reader.failed()) return table;
  const int64_t id = gguf_find_tensor(ctx, name);
  if (id < 0) return table;
  const std::string quoted = "tensor \"" + std::string(name) + "\"";
  const ggml_type type = gguf_get_tensor_type(ctx, id);
  if (type != GGML_TYPE_F32) {
    reader.fail(quoted + " has type " + ggml_type_name(type) + ", expected f32");
    return table;
  }
  const int64_t* ne = gguf_get_tensor_ne(ctx, id);
  int64_t elements = 1;
  for (int d = 0; d < GGML_MAX_DIMS; ++d) {
    if (ne[d] < 1 || ne[d] > std::numeric_limits<int32_t>::max()) {
      reader.fail(quoted + " has a bad shape");
      return table;
    }
    if (d >= 2 && ne[d] != 1) {
      reader.fail(quoted + " has more than two dimensions");
      return table;
    }
    elements *= ne[d];
  }
  const size_t bytes = gguf_get_tensor_size(ctx, id);
  if (static_cast<size_t>(elements) != count || bytes != count * sizeof(float)) {
    reader.fail(quoted + " has " + std::to_string(elements) + " elements, expected " + std::to_string(count));
    return table;
  }
  if (path.empty()) {
    reader.fail(quoted + " cannot be read without the model file's path");
    return table;
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    reader.fail("failed to open " + path + " for " + quoted);
    return table;
  }
  const uint64_t offset = static_cast<uint64_t>(gguf_get_data_offset(ctx)) + gguf_get_tensor_offset(ctx, id);
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    reader.fail("seek failed for " + quoted);
    return table;
  }
  std::vector<float> values(count);
  const size_t got = std::fread(values.data(), 1, bytes, file.get());
  if (got != bytes) {
    reader.fail("short read for " + quoted + " (got " + std::to_string(got) + " of " + std::to_string(bytes) +
                " bytes)");
    return table;
  }
  for (float v : values) {
    if (!std::isfinite(v)) {
      reader.fail(quoted + " holds a value that is not finite");
      return table;
    }
  }
  table.present = true;
  table.ne0 = ne[0];
  table.ne1 = ne[1];
  table.values = std::move(values);
  return table;
}

}  // namespace

FrontendStatus load_mel_frontend_config(const gguf_context* ctx, const std::string& model_path,
                                        const char* who, MelFrontendConfig& config, std::string& error) {
  KeyReader r(ctx, who);
  if (ctx == nullptr) {
    r.fail("no model file context");
    error = r.error();
    return FrontendStatus::gguf_load;
  }
  MelFrontendConfig c = config;
  r.u32("stt.frontend.sample_rate", c.sample_rate, false);
  r.u32("stt.frontend.num_mels", c.n_mels, false);
  r.u32("stt.frontend.n_fft", c.n_fft, false);
  r.u32("stt.frontend.win_length", c.win_length, false);
  r.u32("stt.frontend.hop_length", c.hop_length, false);
  r.f32("stt.frontend.pre_emphasis", c.pre_emphasis);
  if (!r.f32("stt.frontend.f_min", c.f_min)) r.f32("stt.frontend.mel_lower_hz", c.f_min);
  if (!r.f32("stt.frontend.f_max", c.f_max)) r.f32("stt.frontend.mel_upper_hz", c.f_max);
  r.name("stt.frontend.pad_mode", c.pad_mode, {"reflect", "constant", "none"});
  r.name("stt.frontend.window", c.window, {"hann_symmetric", "hann_periodic", "hamming_periodic"});
  r.name("stt.frontend.normalize", c.normalize,
         {"per_feature", "per_utterance", "global", "sentence_mean", "none"});
  r.f32("stt.frontend.global_log_mel_max", c.global_log_mel_max);
  r.f32("stt.frontend.log_clamp_min", c.log_clamp_min);
  r.f32("stt.frontend.top_db", c.top_db);

  // Sizes first: the tables are checked against them.
  std::string why;
  MelFrontendConfig sizes_only = c;
  sizes_only.mel_filterbank.clear();
  sizes_only.window_table.clear();
  sizes_only.f_min = 0.0f;
  sizes_only.f_max = 1.0f;
  sizes_only.window = "hann_periodic";
  if (!r.failed() && !check_mel_frontend_config(sizes_only, why)) r.fail("front end: " + why);

  const size_t n_bins = static_cast<size_t>(c.n_fft / 2 + 1);
  const size_t n_mels = static_cast<size_t>(c.n_mels);
  Table fb = read_table(ctx, model_path, "frontend.mel_filterbank", n_bins * n_mels, r);
  if (fb.present) {
    if (static_cast<size_t>(fb.ne0) == n_bins && static_cast<size_t>(fb.ne1) == n_mels) {
      c.mel_filterbank = std::move(fb.values);  // already mel-major
    } else if (static_cast<size_t>(fb.ne0) == n_mels && static_cast<size_t>(fb.ne1) == n_bins) {
      c.mel_filterbank.assign(fb.values.size(), 0.0f);
      for (size_t k = 0; k < n_bins; ++k) {
        for (size_t m = 0; m < n_mels; ++m) c.mel_filterbank[m * n_bins + k] = fb.values[k * n_mels + m];
      }
    } else {
      r.fail("tensor \"frontend.mel_filterbank\" has shape [" + std::to_string(fb.ne0) + ", " +
             std::to_string(fb.ne1) + "], expected " + std::to_string(n_bins) + " bins by " +
             std::to_string(n_mels) + " mels");
    }
  }
  Table win = read_table(ctx, model_path, "frontend.window", static_cast<size_t>(c.win_length), r);
  if (win.present) c.window_table = std::move(win.values);

  if (!r.failed() && !check_mel_frontend_config(c, why)) r.fail("front end: " + why);
  if (r.failed()) {
    error = r.error();
    return FrontendStatus::gguf_load;
  }
  config = std::move(c);
  return FrontendStatus::ok;
}

FrontendStatus load_kaldi_fbank_config(const gguf_context* ctx, const std::string& model_path,
                                       const char* who, bool force_cmvn, KaldiFbankConfig& config,
                                       std::string& error) {
  KeyReader r(ctx, who);
  if (ctx == nullptr) {
    r.fail("no model file context");
    error = r.error();
    return FrontendStatus::gguf_load;
  }
  KaldiFbankConfig c = config;
  r.u32("stt.frontend.num_mels", c.n_mels, true);
  r.u32("stt.frontend.sample_rate", c.sample_rate, true);
  r.u32("stt.frontend.win_length", c.frame_length, true);
  r.u32("stt.frontend.hop_length", c.frame_shift, true);
  r.u32("stt.frontend.lfr_m", c.lfr_m, true);
  r.u32("stt.frontend.lfr_n", c.lfr_n, true);
  c.upscale_samples = true;
  c.apply_cmvn = false;
  r.boolean("stt.frontend.upscale_samples", c.upscale_samples);
  r.boolean("stt.frontend.apply_cmvn", c.apply_cmvn);
  if (force_cmvn) c.apply_cmvn = true;
  c.out_dim = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(c.n_mels) * c.lfr_m,
                                                     std::numeric_limits<int32_t>::max()));
  c.cmvn_shift.clear();
  c.cmvn_scale.clear();

  std::string why;
  KaldiFbankConfig sizes_only = c;
  sizes_only.apply_cmvn = false;
  if (!r.failed() && !check_kaldi_fbank_config(sizes_only, why)) r.fail("front end: " + why);
  if (c.apply_cmvn && !r.failed()) {
    const size_t dim = static_cast<size_t>(c.out_dim);
    Table shift = read_table(ctx, model_path, "frontend.cmvn.shift", dim, r);
    Table scale = read_table(ctx, model_path, "frontend.cmvn.scale", dim, r);
    if (!r.failed() && (!shift.present || !scale.present)) {
      r.fail("cmvn is on but tensor \"" + std::string(shift.present ? "frontend.cmvn.scale" : "frontend.cmvn.shift") +
             "\" is missing");
    }
    c.cmvn_shift = std::move(shift.values);
    c.cmvn_scale = std::move(scale.values);
    if (!r.failed() && !check_kaldi_fbank_config(c, why)) r.fail("front end: " + why);
  }
  if (r.failed()) {
    error = r.error();
    return FrontendStatus::gguf_load;
  }
  config = std::move(c);
  return FrontendStatus::ok;
}

}  // namespace orlay
