/*
 * Moves front-end settings from a model file's keys and tensors into configuration records, along
 * two routes. The load_*_config functions work on a copy of the caller's record through a
 * KeyReader, which remembers the first failure and turns later reads into no-ops; they check the
 * sizes, read the tables those sizes describe, check the whole record and only then replace the
 * caller's. The read_required_mel_keys route instead chains the engine's readers with && and fills
 * a MelFrontendKeys, which load_required_mel_frontend later combines with the tensors to build the
 * front end. In both routes sizes come before tables, because they give the expected number of
 * values.
 */
#include "frontend/frontend_gguf.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "core/log.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf/gguf_keys.h"
#include "gguf/tensor_loading.h"

namespace orlay {

namespace {

std::string quoted(const char* what, const char* name) { return std::string(what) + " \"" + name + "\""; }

// Collects the first failure of a load; every reader is a no-op after it. The
// engine's readers log their own line; the checks here log through fail().
class KeyReader {
 public:
  // Both pointers are kept, not copied, so the context and the name must outlive the reader. A
  // null name becomes "frontend" because it is printed with %s.
  KeyReader(const gguf_context* ctx, const char* who) : ctx_(ctx), who_(who != nullptr ? who : "frontend") {}

  bool failed() const { return status_ != ORLAY_OK; }
  orlay_status status() const { return status_; }
  const gguf_context* ctx() const { return ctx_; }
  const char* who() const { return who_; }
  // Later failures are dropped without a log line, which keeps the promise of one error line per
  // load.
  void fail(const std::string& text) {
    if (failed()) return;
    engine_log(ORLAY_LOG_ERROR, "%s: %s", who_, text.c_str());
    status_ = ORLAY_ERR_GGUF_LOAD;
  }
  // A failure the engine's reader has already logged.
  void failed_quietly() {
    if (!failed()) status_ = ORLAY_ERR_GGUF_LOAD;
  }

  // A positive UINT32 into `out`; absent keeps `out` unless `required`.
  void count(const char* key, int32_t& out, bool required) {
    if (failed()) return;
    // Reading goes into a local so that `out` changes only after the value has passed. An absent
    // optional key hands back the default, so a default of 0 is refused like a stored 0.
    int32_t v = out;
    status_ = required ? gguf_require_i32(ctx_, key, who_, v) : gguf_get_u32_or(ctx_, key, who_, out, v);
    if (failed()) return;
    if (v == 0) return fail(quoted("KV", key) + " has invalid value 0");
    out = v;
  }

  // A finite FLOAT32 into `out` when present. Returns whether it was read.
  bool f32(const char* key, float& out) {
    // False means "not read", whether the key is absent, bad or skipped after an earlier failure;
    // callers that need to tell these apart must look at failed().
    if (failed()) return false;
    float v = 0.0f;
    switch (gguf_get_f32_opt(ctx_, key, v)) {
      case KV_ABSENT: note_absent_key(key, GGUF_TYPE_FLOAT32, out); return false;
      case KV_WRONG_TYPE: fail("optional " + quoted("KV", key) + " has wrong type"); return false;
      case KV_FOUND: break;
    }
    if (!std::isfinite(v)) {
      fail(quoted("KV", key) + " is not a finite number");
      return false;
    }
    out = v;
    return true;
  }

  void boolean(const char* key, bool& out) {
    // `out` serves as default and as destination, so the caller has to set it before the call.
    if (!failed()) status_ = gguf_get_bool_or(ctx_, key, who_, out, out);
  }

  // A STRING that must be one of `allowed`, when present.
  void name(const char* key, std::string& out, std::initializer_list<const char*> allowed) {
    if (failed()) return;
    std::string value;
    switch (gguf_get_string(ctx_, key, value)) {
      case KV_ABSENT: return;
      case KV_WRONG_TYPE: return fail("optional " + quoted("KV", key) + " has wrong type");
      case KV_FOUND: break;
    }
    // Matching is exact and case-sensitive. An unknown name is refused here because the front end
    // itself would quietly fall back to a default for it.
    for (const char* a : allowed) {
      if (value == a) {
        out = value;
        return;
      }
    }
    std::string list;
    for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
    fail(quoted("KV", key) + " has unknown value \"" + value + "\" (expected one of " + list + ")");
  }

 private:
  const gguf_context* ctx_;
  const char* who_;
  orlay_status status_ = ORLAY_OK;
};

// A front-end table read from the model file.
struct Table {
  // ne0 is the dimension whose neighbours lie next to each other in `values`, ne1 the one that
  // steps over whole rows; the filterbank loader uses them to tell the two layouts apart.
  bool present = false;
  int64_t ne0 = 0;
  int64_t ne1 = 0;
  std::vector<float> values;
};

// Reads the F32 tensor `name` of at most two dimensions with exactly `count`
// finite values. Absent is not an error (present stays false).
Table read_table(const std::string& path, const char* name, size_t count, KeyReader& reader) {
  Table table;
  if (reader.failed()) return table;
  std::vector<float> values;
  const int32_t result = read_tensor_f32_host(reader.ctx(), path.c_str(), name, count, reader.who(), values);
  if (result == READ_TENSOR_ABSENT) return table;
  // The engine's reader has already logged this fault, so the state is set without a second line.
  if (result != READ_TENSOR_OK) {
    reader.failed_quietly();
    return table;
  }
  // The read above has just found this name in the file, so the lookup yields a valid index.
  const int64_t* ne = gguf_get_tensor_ne(reader.ctx(), gguf_find_tensor(reader.ctx(), name));
  // The value count alone cannot reveal extra dimensions, since a tensor of 257 x 64 x 2 holds as
  // many values as one of 257 x 128.
  for (int d = 2; d < GGML_MAX_DIMS; ++d) {
    if (ne[d] != 1) {
      reader.fail(quoted("tensor", name) + " has more than two dimensions");
      return table;
    }
  }
  for (float v : values) {
    if (!std::isfinite(v)) {
      reader.fail(quoted("tensor", name) + " holds a value that is not finite");
      return table;
    }
  }
  // Set only after every check, so a table marked present is complete and finite.
  table.present = true;
  table.ne0 = ne[0];
  table.ne1 = ne[1];
  table.values = std::move(values);
  return table;
}

}  // namespace

orlay_status load_mel_frontend_config(const gguf_context* ctx, const std::string& model_path, const char* who,
                                      MelFrontendConfig& config) {
  KeyReader r(ctx, who);
  // Has to precede the first key read, as the readers below are handed this context.
  if (ctx == nullptr) {
    r.fail("no model file context");
    return r.status();
  }
  MelFrontendConfig c = config;
  r.count("stt.frontend.sample_rate", c.sample_rate, false);
  r.count("stt.frontend.num_mels", c.n_mels, false);
  r.count("stt.frontend.n_fft", c.n_fft, false);
  r.count("stt.frontend.win_length", c.win_length, false);
  r.count("stt.frontend.hop_length", c.hop_length, false);
  r.f32("stt.frontend.pre_emphasis", c.pre_emphasis);
  // The second name is tried only when the first gave no value, so f_min wins if a file holds
  // both. If f_min was malformed, the reader has failed and the second call does nothing.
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
  // The tables are not read yet, so rules that depend on them are neutralised with values that
  // pass: a band of 0 to 1 Hz and a periodic window. Otherwise a file with its own filterbank and
  // f_max 0, or with a one-sample window table, would be refused too early.
  MelFrontendConfig sizes_only = c;
  sizes_only.mel_filterbank.clear();
  sizes_only.window_table.clear();
  sizes_only.f_min = 0.0f;
  sizes_only.f_max = 1.0f;
  sizes_only.window = "hann_periodic";
  if (!r.failed() && !check_mel_frontend_config(sizes_only, why)) r.fail("front end: " + why);

  // After a failure these sizes may be unchecked, but read_table returns before it uses the count.
  const size_t n_bins = static_cast<size_t>(c.n_fft / 2 + 1);
  const size_t n_mels = static_cast<size_t>(c.n_mels);
  Table fb = read_table(model_path, "frontend.mel_filterbank", n_bins * n_mels, r);
  if (fb.present) {
    // With as many bins as bands both layouts match the shape; this branch is tried first, so such
    // a table is taken as mel-major.
    if (static_cast<size_t>(fb.ne0) == n_bins && static_cast<size_t>(fb.ne1) == n_mels) {
      c.mel_filterbank = std::move(fb.values);  // already mel-major
    } else if (static_cast<size_t>(fb.ne0) == n_mels && static_cast<size_t>(fb.ne1) == n_bins) {
      c.mel_filterbank.assign(fb.values.size(), 0.0f);
      // Transposes rows of bands into rows of bins. With 257 bins and 128 bands, the weight of bin
      // 2 and band 5 moves from index 2 * 128 + 5 = 261 to 5 * 257 + 2 = 1287.
      for (size_t k = 0; k < n_bins; ++k) {
        for (size_t m = 0; m < n_mels; ++m) c.mel_filterbank[m * n_bins + k] = fb.values[k * n_mels + m];
      }
    } else {
      r.fail("tensor \"frontend.mel_filterbank\" has shape [" + std::to_string(fb.ne0) + ", " +
             std::to_string(fb.ne1) + "], expected " + std::to_string(n_bins) + " bins by " +
             std::to_string(n_mels) + " mels");
    }
  }
  Table win = read_table(model_path, "frontend.window", static_cast<size_t>(c.win_length), r);
  if (win.present) c.window_table = std::move(win.values);

  // The second check sees the real band limits, window name and tables, which the first one had
  // masked.
  if (!r.failed() && !check_mel_frontend_config(c, why)) r.fail("front end: " + why);
  if (r.failed()) return r.status();
  // The caller's record is written nowhere else, so each failure return above leaves it as it was.
  config = std::move(c);
  return ORLAY_OK;
}

orlay_status load_kaldi_fbank_config(const gguf_context* ctx, const std::string& model_path, const char* who,
                                     bool force_cmvn, KaldiFbankConfig& config) {
  KeyReader r(ctx, who);
  if (ctx == nullptr) {
    r.fail("no model file context");
    return r.status();
  }
  KaldiFbankConfig c = config;
  r.count("stt.frontend.num_mels", c.n_mels, true);
  r.count("stt.frontend.sample_rate", c.sample_rate, true);
  r.count("stt.frontend.win_length", c.frame_length, true);
  r.count("stt.frontend.hop_length", c.frame_shift, true);
  r.count("stt.frontend.lfr_m", c.lfr_m, true);
  r.count("stt.frontend.lfr_n", c.lfr_n, true);
  // Both flags are reset so that an absent key gives the documented default and not what the
  // caller's record happened to hold.
  c.upscale_samples = true;
  c.apply_cmvn = false;
  r.boolean("stt.frontend.upscale_samples", c.upscale_samples);
  r.boolean("stt.frontend.apply_cmvn", c.apply_cmvn);
  // Applied after the key is read, so a stored false cannot switch a forced CMVN off.
  if (force_cmvn) c.apply_cmvn = true;
  // The product is taken in 64 bits and capped, because the factors are still unchecked:
  // 2000000000 bands times 2 would not fit an int32_t. The size check below refuses such factors
  // by their own limits.
  c.out_dim = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(c.n_mels) * c.lfr_m,
                                                     std::numeric_limits<int32_t>::max()));
  // Vectors already in the caller's record belong to earlier settings and must not survive into
  // this one.
  c.cmvn_shift.clear();
  c.cmvn_scale.clear();

  std::string why;
  // Switching CMVN off in the copy lets the sizes be checked while the vectors are still empty, so
  // out_dim is known to be sound before it sets the tensor lengths.
  KaldiFbankConfig sizes_only = c;
  sizes_only.apply_cmvn = false;
  if (!r.failed() && !check_kaldi_fbank_config(sizes_only, why)) r.fail("front end: " + why);
  if (c.apply_cmvn && !r.failed()) {
    const size_t dim = static_cast<size_t>(c.out_dim);
    Table shift = read_table(model_path, "frontend.cmvn.shift", dim, r);
    Table scale = read_table(model_path, "frontend.cmvn.scale", dim, r);
    // read_table does not treat absence as an error, so it becomes one here. When both tensors are
    // missing, the message names the shift.
    if (!r.failed() && (!shift.present || !scale.present)) {
      r.fail("cmvn is on but tensor \"" + std::string(shift.present ? "frontend.cmvn.scale" : "frontend.cmvn.shift") +
             "\" is missing");
    }
    c.cmvn_shift = std::move(shift.values);
    c.cmvn_scale = std::move(scale.values);
    if (!r.failed() && !check_kaldi_fbank_config(c, why)) r.fail("front end: " + why);
  }
  if (r.failed()) return r.status();
  config = std::move(c);
  return ORLAY_OK;
}

orlay_status read_mel_numbers(const gguf_context* ctx, const char* who, float& dither, float& pre_emphasis,
                              float& f_min, float& f_max) {
  // The table fixes the reading order, and with it which bad key gets reported. Values go straight
  // to the caller's variables, so a failure at f_min leaves dither and pre_emphasis already
  // replaced.
  const struct {
    const char* key;
    float* out;
    FloatRange range;
  } numbers[] = {{"stt.frontend.dither", &dither, kNotNegative},
                 {"stt.frontend.pre_emphasis", &pre_emphasis, kAnyFinite},
                 {"stt.frontend.f_min", &f_min, kAnyFinite},
                 {"stt.frontend.f_max", &f_max, kAnyFinite}};
  for (const auto& n : numbers) {
    if (const orlay_status s = gguf_require_f32_in(ctx, n.key, who, n.range, *n.out); s != ORLAY_OK) return s;
  }
  return ORLAY_OK;
}

// Fills `keys` in place, so after a failure it may hold a mix of new and old values and should not
// be used.
orlay_status read_required_mel_keys(const gguf_context* ctx, const char* who, MelKeysForm form,
                                    MelFrontendKeys& keys) {
  const struct {
    const char* key;
    int32_t* out;
  } counts[] = {{"stt.frontend.num_mels", &keys.num_mels},
                {"stt.frontend.sample_rate", &keys.sample_rate},
                {"stt.frontend.n_fft", &keys.n_fft},
                {"stt.frontend.win_length", &keys.win_length},
                {"stt.frontend.hop_length", &keys.hop_length}};
  const auto str = [&](const char* key, std::string& out) {
    return gguf_require_string(ctx, key, who, out) == ORLAY_OK;
  };
  const auto f32 = [&](const char* key, float& out) {
    return gguf_require_f32_in(ctx, key, who, kAnyFinite, out) == ORLAY_OK;
  };
  const auto optional = [&](const char* key, int32_t& out) {
    return read_optional_count(ctx, key, who, out) == ORLAY_OK;
  };
  // From here on each read is guarded by `ok`, and && stops at the first false, so nothing after a
  // failure is read or logged.
  bool ok = str("stt.frontend.type", keys.frontend_type);
  for (const auto& c : counts) ok = ok && gguf_require_i32(ctx, c.key, who, *c.out) == ORLAY_OK;
  // When the form does not ask for global_log_mel_max, the left side of its || is true, the key is
  // not looked up and the field keeps its value.
  ok = ok && str("stt.frontend.window", keys.window) && str("stt.frontend.normalize", keys.normalize) &&
       (!form.global_log_mel_max || f32("stt.frontend.global_log_mel_max", keys.global_log_mel_max)) &&
       read_mel_numbers(ctx, who, keys.dither, keys.pre_emphasis, keys.f_min, keys.f_max) == ORLAY_OK &&
       gguf_get_string_or(ctx, "stt.frontend.pad_mode", who, "reflect", keys.pad_mode) == ORLAY_OK &&
       gguf_get_string_or(ctx, "stt.frontend.mel_norm", who, "slaney", keys.mel_norm) == ORLAY_OK &&
       gguf_get_bool_or(ctx, "stt.frontend.center", who, true, keys.center) == ORLAY_OK;
  if (ok && form.window_counts) {
    ok = optional("stt.frontend.chunk_length", keys.chunk_length) &&
         optional("stt.frontend.n_samples", keys.n_samples) &&
         optional("stt.frontend.nb_max_frames", keys.nb_max_frames);
  }
  return ok ? ORLAY_OK : ORLAY_ERR_GGUF_LOAD;
}

orlay_status load_required_mel_frontend(const gguf_context* ctx, const std::string& model_path, const char* who,
                                        const MelFrontendKeys& keys, bool check,
                                        std::optional<MelFrontend>& frontend) {
  // Fields without a counterpart in the keys, such as log_clamp_min, top_db and ceil_frames, keep
  // the record's defaults.
  MelFrontendConfig fe;
  fe.sample_rate = keys.sample_rate;
  fe.n_mels = keys.num_mels;
  fe.n_fft = keys.n_fft;
  fe.win_length = keys.win_length;
  fe.hop_length = keys.hop_length;
  fe.pre_emphasis = keys.pre_emphasis;
  fe.f_min = keys.f_min;
  fe.f_max = keys.f_max;
  fe.pad_mode = keys.pad_mode;
  fe.window = keys.window;
  fe.normalize = keys.normalize;
  fe.global_log_mel_max = keys.global_log_mel_max;
  // The keys may not have been range-checked yet, so sizes that are not positive become 0 here and
  // in the std::max calls; a negative number cast to size_t would ask for a huge table.
  const size_t n_bins = keys.n_fft > 0 ? static_cast<size_t>(keys.n_fft / 2 + 1) : 0;
  // Absent is accepted and leaves the vector empty, and codes above it are failures, so this
  // comparison depends on the order of the result codes. The filterbank's values are taken in file
  // order, without the transposing done in load_mel_frontend_config.
  if (read_tensor_f32_host(ctx, model_path.c_str(), "frontend.mel_filterbank",
                           n_bins * static_cast<size_t>(std::max(keys.num_mels, 0)), who,
                           fe.mel_filterbank) > READ_TENSOR_ABSENT ||
      read_tensor_f32_host(ctx, model_path.c_str(), "frontend.window",
                           static_cast<size_t>(std::max(keys.win_length, 0)), who,
                           fe.window_table) > READ_TENSOR_ABSENT) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  std::string why;
  if (check && !check_mel_frontend_config(fe, why)) return load_refusal("%s: front end: %s", who, why.c_str());
  // All failure returns lie above this point, which is what keeps the caller's front end intact
  // when loading fails.
  frontend.reset();
  frontend.emplace(std::move(fe));
  return ORLAY_OK;
}

}  // namespace orlay
