/*
 * Supplies the building blocks of small audio-language model files for tests: tokenizer and
 * hyperparameter keys, seeded tensors and a decoder whose answers can be scripted. Keys pass
 * through FixtureKeys and tensors through FixtureTensors, which apply a test's omissions and
 * overrides before anything reaches the GgufBuilder. FixtureTensors also holds a running seed
 * counter, so the order of the tensor calls decides the values: a new random tensor in the middle
 * changes those after it. walking_decoder_tensors joins the parts, writing the embeddings, then
 * each layer, then the output norm.
 */
#include "testing/causal_lm_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "testing/reference_kit.h"
#include "unicode/unicode.h"

namespace orlay_testing {

std::vector<std::string> byte_pieces() {
  const auto& bytes = orlay::unicode::byte_to_utf8_table();
  std::vector<std::string> p;
  // Pushed in byte order so that a piece's id equals its byte value, which byte_ids takes for
  // granted.
  for (int b = 0; b < 256; ++b) p.push_back(bytes.utf8[b]);
  return p;
}

// Each pad's name holds its own index, which keeps the pads distinct: after 256 pieces the first
// is number 256. A list that already has `vocab` entries or more is left as it is, not cut.
void pad_pieces(std::vector<std::string>& pieces, int32_t vocab, const std::string& open, const std::string& close) {
  while (static_cast<int32_t>(pieces.size()) < vocab) pieces.push_back(open + std::to_string(pieces.size()) + close);
}

int32_t piece_id(const std::vector<std::string>& pieces, const std::string& piece) {
  const auto it = std::find(pieces.begin(), pieces.end(), piece);
  return it == pieces.end() ? -1 : static_cast<int32_t>(it - pieces.begin());
}

std::vector<int32_t> byte_ids(const std::string& text) {
  std::vector<int32_t> ids;
  // The cast keeps bytes above 127 from turning into negative ids where char is signed: byte 0xC3
  // gives 195, not -61.
  for (const char c : text) ids.push_back(static_cast<unsigned char>(c));
  return ids;
}

void byte_bpe_keys(GgufBuilder& b, const std::vector<std::string>& pieces, const std::vector<int32_t>& types,
                   const std::vector<std::string>& merges) {
  b.str("tokenizer.ggml.model", "gpt2");
  b.str("tokenizer.ggml.pre", "qwen2");
  b.str_array("tokenizer.ggml.tokens", pieces);
  // An empty list leaves the key out of the file altogether instead of writing an empty array.
  if (!types.empty()) b.i32_array("tokenizer.ggml.token_type", types);
  if (!merges.empty()) b.str_array("tokenizer.ggml.merges", merges);
}

namespace {

// The test's value for `key`, or null.
template <typename Value>
const Value* override_of(const std::map<std::string, Value>* table, const std::string& key) {
  if (table == nullptr) return nullptr;
  const auto o = table->find(key);
  // Points into the test's own map, so the value is read in place and the map must outlive the
  // use.
  return o == table->end() ? nullptr : &o->second;
}

}  // namespace

void FixtureKeys::u32(const std::string& key, int64_t v) const {
  // Omission is checked first and so wins over an override of the same key.
  if (tables_.omit.count(key) != 0) return;
  const uint32_t* o = override_of(tables_.u32, key);
  // The default is cut to 32 bits, so -1 becomes 4294967295; an override is already 32 bits wide.
  const uint32_t value = o == nullptr ? static_cast<uint32_t>(v) : *o;
  if (tables_.as_i32 != nullptr && tables_.as_i32->count(key) != 0) {
    // The same bits under a signed type: 4294967295 is written as -1.
    b_.i32(key, static_cast<int32_t>(value));
  } else {
    b_.u32(key, value);
  }
}

void FixtureKeys::str(const std::string& key, const std::string& v) const {
  if (tables_.omit.count(key) != 0) return;
  const std::string* o = override_of(tables_.str, key);
  b_.str(key, o == nullptr ? v : *o);
}

void FixtureKeys::f32(const std::string& key, float v) const {
  if (tables_.omit.count(key) != 0) return;
  const float* o = override_of(tables_.f32, key);
  b_.f32(key, o == nullptr ? v : *o);
}

void FixtureKeys::i32_array(const std::string& key, const std::vector<int32_t>& v) const {
  if (tables_.omit.count(key) != 0) return;
  const std::vector<int32_t>* o = override_of(tables_.arrays, key);
  b_.i32_array(key, o == nullptr ? v : *o);
}

void mel_frontend_keys(const FixtureKeys& k, int64_t num_mels, int64_t n_fft, int64_t hop,
                       const std::string& normalize) {
  k.str("stt.frontend.type", "mel");
  k.u32("stt.frontend.num_mels", num_mels);
  k.u32("stt.frontend.sample_rate", 16000);
  k.u32("stt.frontend.n_fft", n_fft);
  // 400 samples at the 16000 Hz above are a 25 ms window.
  k.u32("stt.frontend.win_length", 400);
  k.u32("stt.frontend.hop_length", hop);
  k.str("stt.frontend.window", "hann_periodic");
  k.str("stt.frontend.normalize", normalize);
}

void plain_mel_keys(const FixtureKeys& k) {
  k.f32("stt.frontend.dither", 0.0f);
  k.f32("stt.frontend.pre_emphasis", 0.0f);
  k.f32("stt.frontend.f_min", 0.0f);
  // Half of the 16000 Hz sample rate that mel_frontend_keys writes, the highest frequency such
  // audio can hold.
  k.f32("stt.frontend.f_max", 8000.0f);
}

// The prefix is joined as given, so it must bring its own trailing dot. Tensors are shaped from
// LmShape and not from these keys, so a test that overrides one size gets a file whose keys and
// tensors disagree.
void lm_shape_keys(const FixtureKeys& k, const std::string& prefix, const LmShape& s) {
  k.u32(prefix + "n_layers", s.layers);
  k.u32(prefix + "hidden_size", s.hidden);
  k.u32(prefix + "intermediate_size", s.intermediate);
  k.u32(prefix + "n_heads", s.heads);
  k.u32(prefix + "n_kv_heads", s.kv_heads);
  k.u32(prefix + "head_dim", s.head_dim);
}

// Fixture seeds start 1000 apart: seed 2 hands out 2001, 2002 and so on, and meets seed 3's values
// only after 1000 tensors. `omit` and `type_of` are kept by reference and pointer, so the test's
// tables must outlive this object.
FixtureTensors::FixtureTensors(GgufBuilder& b, uint64_t seed, const std::set<std::string>& omit,
                               const std::map<std::string, ggml_type>* type_of)
    : draw(small_random),
      near_one([](uint64_t s) { return around(s, 1.0f, 0.2f); }),
      b_(b),
      n_(seed * 1000),
      omit_(omit),
      type_of_(type_of) {}

// Consulted by random() and put(); ones() writes F32 whatever the table says.
ggml_type FixtureTensors::type_for(const std::string& name, ggml_type type) const {
  if (type_of_ == nullptr) return type;
  const auto o = type_of_->find(name);
  return o == type_of_->end() ? type : o->second;
}

void FixtureTensors::random(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, float scale,
                            bool zero) {
  // The seed is taken before the omit check, so leaving a tensor out, or zeroing it, does not
  // change the values of the tensors after it.
  const uint64_t my = next();
  if (omit_.count(name) != 0) return;
  b_.tensor(name, type_for(name, type), ne, zero ? TensorValues::constant(0.0f) : draw(my, scale));
}

void FixtureTensors::ones(const std::string& name, const std::vector<int64_t>& ne, bool exact) {
  const uint64_t my = next();
  if (omit_.count(name) != 0) return;
  b_.tensor(name, GGML_TYPE_F32, ne, exact ? TensorValues::constant(1.0f) : near_one(my));
}

// Takes no seed, so a caller that replaces a random() tensor with given values must call next()
// itself to keep the later seeds in place.
void FixtureTensors::put(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                         const TensorValues& values) {
  if (omit_.count(name) == 0) b_.tensor(name, type_for(name, type), ne, values);
}

// A fan-in of 64 gives 1.5 / 8 = 0.1875. The fan-in must be above zero.
float fan_in_scale(int64_t fan_in) { return 1.5f / std::sqrt(static_cast<float>(fan_in)); }

void lm_attention_tensors(FixtureTensors& t, const std::string& prefix, ggml_type type, const LmShape& s,
                          const LmLayerOptions& o) {
  const int64_t h = s.hidden;
  // With 4 heads, 2 key/value heads and a head_dim of 16, Q is 64 wide and K and V are 32.
  const int64_t q = o.q_width > 0 ? o.q_width : s.heads * s.head_dim;
  const int64_t kv = s.kv_heads * s.head_dim;
  const float g = o.gain;
  t.ones(prefix + "norm_attn.weight", {h}, o.exact_norms);
  t.ones(prefix + "norm_ffn.weight", {h}, o.exact_norms);
  // Extents are in ggml order, input width first, so the fan-in is the first extent of each
  // matrix.
  t.random(prefix + "attn.q.weight", type, {h, q}, g * fan_in_scale(h), o.zero);
  t.random(prefix + "attn.k.weight", type, {h, kv}, g * fan_in_scale(h), o.zero);
  t.random(prefix + "attn.v.weight", type, {h, kv}, g * fan_in_scale(h), o.zero);
  t.random(prefix + "attn.o.weight", type, {q, h}, g * fan_in_scale(q), o.zero);
  // These norms are as long as one head, not as the whole width. They stay near one even under
  // exact_norms, and each takes a seed, so switching them on shifts the values of later tensors.
  if (o.qk_norm) {
    t.ones(prefix + "attn.q_norm.weight", {s.head_dim});
    t.ones(prefix + "attn.k_norm.weight", {s.head_dim});
  }
}

void lm_ffn_tensors(FixtureTensors& t, const std::string& prefix, ggml_type type, const LmShape& s,
                    const LmLayerOptions& o) {
  const float g = o.gain;
  t.random(prefix + "ffn.gate.weight", type, {s.hidden, s.intermediate}, g * fan_in_scale(s.hidden), o.zero);
  t.random(prefix + "ffn.up.weight", type, {s.hidden, s.intermediate}, g * fan_in_scale(s.hidden), o.zero);
  t.random(prefix + "ffn.down.weight", type, {s.intermediate, s.hidden}, g * fan_in_scale(s.intermediate), o.zero);
}

std::vector<float> rms_rows(uint64_t seed, int64_t width, int64_t rows, float rms) {
  std::vector<float> v(static_cast<size_t>(width * rows));
  // One generator runs through all rows, so with the same seed and width a larger `rows` only adds
  // rows after the same first ones.
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int64_t r = 0; r < rows; ++r) {
    double sum = 0.0;
    for (int64_t i = 0; i < width; ++i) {
      float& x = v[static_cast<size_t>(r * width + i)];
      x = normal(rng);
      sum += static_cast<double>(x) * x;
    }
    // A row of 4 values whose squares sum to 16 has a root-mean-square of 2, so for rms 1 it is
    // scaled by 0.5.
    const float scale = rms / static_cast<float>(std::sqrt(sum / static_cast<double>(width)));
    for (int64_t i = 0; i < width; ++i) v[static_cast<size_t>(r * width + i)] *= scale;
  }
  return v;
}

void answer_with(std::vector<float>& emb, int64_t width, int32_t from, int32_t to) {
  for (int64_t i = 0; i < width; ++i) {
    // Against a state along `from`, this row scores twice what `from` itself does, while another
    // row of the same length as `from` can score no more than `from`.
    emb[static_cast<size_t>(to * width + i)] = 2.0f * emb[static_cast<size_t>(from * width + i)];
  }
}

namespace {

// The newline along dimension 0, script[j] along dimension j + 1 and `end`
// (when not -1) along the next; no other row has values in those dimensions.
void script_rows(std::vector<float>& emb, int64_t width, int32_t vocab, int32_t newline,
                 const std::vector<int32_t>& script, int32_t end) {
  const auto row = [&](int32_t v) { return emb.begin() + static_cast<std::ptrdiff_t>(v * width); };
  // A single entry of this size gives the row a root-mean-square of 1, like the rows of rms_rows:
  // at width 64 the entry is 8, and 64 / 64 = 1.
  const float root = std::sqrt(static_cast<float>(width));
  const auto place = [&](int32_t v, int32_t dim) {
    std::fill(row(v), row(v) + width, 0.0f);
    row(v)[dim] = root;
  };
  // One dimension for the newline, one for each script token and one for the end, so the width
  // must be at least script.size() + 2.
  const auto dims = static_cast<int32_t>(script.size()) + 2;
  // Has to come before the placing, which it would otherwise wipe out. A token outside the script
  // keeps its values in the remaining dimensions and so scores zero against a scripted row.
  for (int32_t v = 0; v < vocab; ++v) std::fill(row(v), row(v) + dims, 0.0f);
  place(newline, 0);
  // Placing a token clears its whole row first, so a token can hold just one dimension: the
  // script's tokens must differ from each other, from the newline and from the end.
  for (size_t j = 0; j < script.size(); ++j) place(script[j], static_cast<int32_t>(j + 1));
  if (end >= 0) place(end, static_cast<int32_t>(script.size() + 1));
}

// Dimension i feeds intermediate i, which writes dimension i + 1 (back to 1
// after the last step when `loops`).
void script_ffn_tensors(FixtureTensors& t, const std::string& prefix, ggml_type type, const LmShape& s,
                        int32_t steps, bool loops) {
  const int64_t h = s.hidden;
  const int64_t f = s.intermediate;
  std::vector<float> gate(static_cast<size_t>(h * f), 0.0f);
  std::vector<float> down(static_cast<size_t>(f * h), 0.0f);
  for (int32_t i = 0; i < steps; ++i) {
    // With 4 steps the targets are 1, 2, 3, 4, or 1, 2, 3, 1 when looping; dimension 0, the
    // newline, is never a target.
    const int32_t next = i + 1 < steps || !loops ? i + 1 : 1;
    // The first extent varies fastest: the gate is indexed as input + h * output, and `down` below
    // as input + f * output.
    gate[static_cast<size_t>(i + h * i)] = 1.0f;
    down[static_cast<size_t>(i + f * next)] = 1.0f;
  }
  for (const char* m : {"ffn.gate.weight", "ffn.up.weight"}) {
    t.put(prefix + m, type, {h, f}, TensorValues::of(gate));
    // Uses up the seed that lm_ffn_tensors would have taken for this matrix, so later tensors get
    // the same seeds with either feed-forward.
    t.next();
  }
  t.put(prefix + "ffn.down.weight", type, {f, h}, TensorValues::of(down));
  t.next();
}

}  // namespace

void walking_decoder_tensors(FixtureTensors& t, ggml_type type, uint64_t seed, const WalkingDecoder& d) {
  using Kind = WalkingDecoder::Kind;
  const bool structured = d.kind != Kind::kRandom;
  const int64_t h = d.shape.hidden;
  // The embeddings draw from a seed of their own and leave the tensor counter untouched.
  std::vector<float> emb = rms_rows(seed * 31 + 1, h, d.vocab, structured ? 1.0f : 0.5f);
  if (d.kind == Kind::kEosFirst) answer_with(emb, h, d.newline, d.eos);
  // When looping, the end token gets no dimension of its own, so the walk cannot arrive at it.
  if (d.kind == Kind::kScript) script_rows(emb, h, d.vocab, d.newline, d.script, d.loops ? -1 : d.eos);
  t.put("dec.token_embd.weight", type, {h, d.vocab}, TensorValues::of(emb));
  LmLayerOptions layer = d.layer;
  // Replaces whatever the caller set in these two fields; gain, qk_norm and q_width are kept.
  layer.zero = layer.exact_norms = structured;
  for (int64_t l = 0; l < d.shape.layers; ++l) {
    const std::string p = d.layer_prefix + std::to_string(l) + ".";
    lm_attention_tensors(t, p, type, d.shape, layer);
    // One walking layer is enough: a second would move the state another step within the same
    // pass.
    if (d.kind == Kind::kScript && l == 0) {
      // A script of 3 tokens has 4 moves: newline to first, two between tokens, and last to the
      // end token or back to the first.
      script_ffn_tensors(t, p, type, d.shape, static_cast<int32_t>(d.script.size()) + 1, d.loops);
    } else {
      lm_ffn_tensors(t, p, type, d.shape, layer);
    }
  }
  t.ones("dec.output_norm.weight", {h}, structured);
}

}  // namespace orlay_testing
