// Pieces the audio-language fixtures share: a byte-level vocabulary, keys
// written through a test's omit and override tables, seeded tensors, and a
// causal-LM decoder layer's weights.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"

namespace orlay_testing {

// The 256 byte pieces of a byte-level BPE vocabulary, in byte order.
std::vector<std::string> byte_pieces();
// Pads `pieces` to `vocab` entries named open + index + close.
void pad_pieces(std::vector<std::string>& pieces, int32_t vocab, const std::string& open = "<|pad_",
                const std::string& close = "|>");
// The id of `piece`, or -1.
int32_t piece_id(const std::vector<std::string>& pieces, const std::string& piece);
// Byte-level ids of plain ASCII text.
std::vector<int32_t> byte_ids(const std::string& text);

// A byte-level BPE tokenizer: model "gpt2", pre-tokenizer "qwen2", the
// pieces, their types when given, and the merges when given.
void byte_bpe_keys(GgufBuilder& b, const std::vector<std::string>& pieces, const std::vector<int32_t>& types = {},
                   const std::vector<std::string>& merges = {"Q Z"});

// A fixture's tables; a family without a table leaves it null.
struct KeyTables {
  const std::set<std::string>& omit;
  const std::map<std::string, uint32_t>* u32 = nullptr;
  const std::set<std::string>* as_i32 = nullptr;  // integer keys written as INT32 (with the value's bits)
  const std::map<std::string, std::string>* str = nullptr;
  const std::map<std::string, float>* f32 = nullptr;
  const std::map<std::string, std::vector<int32_t>>* arrays = nullptr;
};

// Writes keys, leaving out those in `omit` and taking a test's value from
// the override tables.
class FixtureKeys {
 public:
  FixtureKeys(GgufBuilder& b, KeyTables tables) : b_(b), tables_(tables) {}

  void u32(const std::string& key, int64_t v) const;
  void str(const std::string& key, const std::string& v) const;
  void f32(const std::string& key, float v) const;
  void i32_array(const std::string& key, const std::vector<int32_t>& v) const;

 private:
  GgufBuilder& b_;
  KeyTables tables_;
};

// The mel front end's first keys: type "mel", num_mels, 16 kHz, n_fft, a
// 400-sample hann_periodic window, hop_length and the normalisation.
void mel_frontend_keys(const FixtureKeys& k, int64_t num_mels, int64_t n_fft, int64_t hop,
                       const std::string& normalize);
// No dither, no pre-emphasis, a 0-8000 Hz band.
void plain_mel_keys(const FixtureKeys& k);

// A causal-LM decoder's sizes.
struct LmShape {
  int64_t layers = 0;
  int64_t hidden = 0;
  int64_t intermediate = 0;
  int64_t heads = 0;
  int64_t kv_heads = 0;
  int64_t head_dim = 0;
};
// n_layers, hidden_size, intermediate_size, n_heads, n_kv_heads, head_dim.
void lm_shape_keys(const FixtureKeys& k, const std::string& prefix, const LmShape& s);

// Tensors of seeded values: every random or near-one tensor takes the next
// seed of the fixture's counter, written or left out.
class FixtureTensors {
 public:
  FixtureTensors(GgufBuilder& b, uint64_t seed, const std::set<std::string>& omit,
                 const std::map<std::string, ggml_type>* type_of = nullptr);

  // Values of the given magnitude, or zeros.
  void random(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, float scale,
              bool zero = false);
  // F32 values around one, or exact ones.
  void ones(const std::string& name, const std::vector<int64_t>& ne, bool exact = false);
  // Given values; takes no seed.
  void put(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, const TensorValues& values);
  ggml_type type_for(const std::string& name, ggml_type type) const;
  uint64_t next() { return ++n_; }

  // The values behind random() and ones(), by seed (small_random and around
  // unless a family draws its own).
  std::function<TensorValues(uint64_t seed, float scale)> draw;
  std::function<TensorValues(uint64_t seed)> near_one;

 private:
  GgufBuilder& b_;
  uint64_t n_;
  const std::set<std::string>& omit_;
  const std::map<std::string, ggml_type>* type_of_;
};

// The weights' magnitude for a fan-in: 1.5 / sqrt(fan_in).
float fan_in_scale(int64_t fan_in);

struct LmLayerOptions {
  float gain = 1.0f;         // scales the matrices
  bool zero = false;         // zero matrices
  bool exact_norms = false;  // norm_attn and norm_ffn exactly one
  bool qk_norm = false;      // per-head attn.q_norm and attn.k_norm
  int64_t q_width = 0;       // rows of Q and columns of O; 0: heads x head_dim
};
// prefix + norm_attn, norm_ffn, attn.q/k/v/o and the Q/K norms (".weight").
void lm_attention_tensors(FixtureTensors& t, const std::string& prefix, ggml_type type, const LmShape& s,
                          const LmLayerOptions& o);
// prefix + ffn.gate, ffn.up, ffn.down (".weight").
void lm_ffn_tensors(FixtureTensors& t, const std::string& prefix, ggml_type type, const LmShape& s,
                    const LmLayerOptions& o);

// `rows` rows of `width` normal values from a generator seeded with `seed`,
// each scaled to root-mean-square `rms`.
std::vector<float> rms_rows(uint64_t seed, int64_t width, int64_t rows, float rms);

// Row `to` of the token embeddings becomes twice row `from`: with zero
// layers and a tied head, `from` answers `to`.
void answer_with(std::vector<float>& emb, int64_t width, int32_t from, int32_t to);

// The token embeddings (unit-RMS rows, half that when random) and layers
// of a decoder with a tied head: seeded random layers, or zero attention
// with exact norms where the newline answers the end token (eos_first) or
// the first layer's feed-forward walks from the newline through `script`,
// then to the end token or back to script[0] (`loops`).
struct WalkingDecoder {
  enum class Kind {
    kRandom,    // seeded matrices
    kEcho,      // zero layers: each token answers itself
    kEosFirst,  // zero layers; the newline (the last prompt token) answers the end token
    kScript,    // zero attention; the feed-forward walks from the newline through `script`
  };
  Kind kind = Kind::kRandom;
  std::string layer_prefix{};  // "dec.blocks.": layer l's names start "dec.blocks.<l>."
  LmShape shape{};
  LmLayerOptions layer{};  // gain, Q/K norms and width; the rest follows the kind
  int32_t vocab = 0;
  int32_t newline = 0;
  int32_t eos = 0;
  std::vector<int32_t> script{};
  bool loops = false;
};
void walking_decoder_tensors(FixtureTensors& t, ggml_type type, uint64_t seed, const WalkingDecoder& d);

}  // namespace orlay_testing
