/*
 * Builds small synthetic granite_speech model files for tests, plus a repeatable audio signal to
 * feed them. Metadata and tensor shapes are derived from the same fixture fields, so they agree
 * unless a test overrides or omits something. In scripted mode the decoder weights are zero and
 * the output matrix links one token to the next, which makes greedy decoding produce a chosen
 * answer. Keys, tokenizer and tensors all go into one builder, which is then written to disk.
 */
#include "arch/granite_speech/tests/granite_speech_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "testing/causal_lm_fixture.h"
#include "testing/granite_encoder_fixture.h"
#include "testing/reference_kit.h"

namespace orlay_testing {

namespace {

// The order fixes the ids, which follow the byte pieces. The two role markers come last, so
// leaving them out does not move the other three.
const char* const kSpecials[] = {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"};

// Rows of `n` values from a normal distribution with unit root-mean-square.
std::vector<float> unit_rows(uint64_t seed, int64_t width, int64_t rows) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(width * rows));
  for (int64_t r = 0; r < rows; ++r) {
    double sum = 0.0;
    for (int64_t i = 0; i < width; ++i) {
      float& x = v[static_cast<size_t>(r * width + i)];
      x = normal(rng);
      sum += static_cast<double>(x) * x;
    }
    // Divides by the root of the mean square. A row of 3 and 4 has a mean square of 12.5 and
    // becomes about 0.85 and 1.13. Each row's dot product with itself is then its width, which the
    // scripted output matrix relies on.
    const auto scale = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(width)));
    for (int64_t i = 0; i < width; ++i) v[static_cast<size_t>(r * width + i)] *= scale;
  }
  return v;
}

}  // namespace

std::vector<std::string> GraniteSpeechFixture::pieces() const {
  std::vector<std::string> p = byte_pieces();
  for (const char* s : kSpecials) {
    const std::string piece(s);
    if (!role_pieces && piece.find("_role|>") != std::string::npos) continue;
    p.push_back(piece);
  }
  pad_pieces(p, vocab);
  return p;
}

// Rebuilds the piece list on each call, so the id follows the current vocab and role_pieces
// settings.
int32_t GraniteSpeechFixture::id_of(const std::string& piece) const { return piece_id(pieces(), piece); }

void GraniteSpeechFixture::fill(GgufBuilder& b) const {
  // Values written through keys are subject to the omit set and the override maps. Those written
  // straight through b are not, which is why the layer list and the end token id test omit
  // themselves.
  const FixtureKeys keys(b, {.omit = omit, .u32 = &u32_override, .str = &str_override, .f32 = &f32_override});
  b.arch("granite_speech", variant);
  for (const auto& [key, on] : capabilities) b.boolean(key, on);
  const std::string e = "stt.granite.encoder.";
  keys.u32(e + "n_layers", enc_layers);
  keys.u32(e + "hidden", enc_hidden);
  keys.u32(e + "n_heads", enc_heads);
  keys.u32(e + "head_dim", enc_head_dim);
  keys.u32(e + "input_dim", input_dim());
  keys.u32(e + "output_dim", ctc_classes);
  keys.u32(e + "feedforward_mult", ff_mult);
  keys.u32(e + "conv_kernel_size", conv_kernel);
  keys.u32(e + "conv_expansion", conv_expansion);
  keys.u32(e + "max_pos_emb", max_pos_emb);
  keys.u32(e + "context_size", context_size);
  const auto cat = array_override.find(e + "cat_hidden_layers");
  if (omit.count(e + "cat_hidden_layers") == 0) {
    // An override replaces the fixture's list, and an empty list writes no key at all.
    const std::vector<int32_t>& v = cat == array_override.end() ? cat_hidden_layers : cat->second;
    if (!v.empty()) b.i32_array(e + "cat_hidden_layers", v);
  }
  const std::string p = "stt.granite.projector.";
  keys.u32(p + "n_layers", prj_layers);
  keys.u32(p + "hidden", prj_hidden);
  keys.u32(p + "intermediate", prj_intermediate);
  keys.u32(p + "n_heads", prj_heads);
  // The same width sizes the key and value inputs of the cross attention below, so the two have to
  // change together.
  keys.u32(p + "encoder_hidden_size", encoder_width());
  keys.u32(p + "cross_attn_frequency", 1);
  keys.str(p + "hidden_act", "gelu");
  keys.f32(p + "layer_norm_eps", 1e-6f);
  keys.u32(p + "max_pos_emb", 64);
  keys.str(p + "position_embedding_type", "absolute");
  const std::string d = "stt.granite.decoder.";
  lm_shape_keys(keys, d, {dec_layers, dec_hidden, dec_intermediate, dec_heads, dec_kv_heads, dec_head_dim});
  keys.str(d + "hidden_act", "silu");
  keys.f32(d + "rms_norm_eps", 1e-5f);
  keys.f32(d + "rope_theta", 10000.0f);
  keys.u32(d + "max_position_embeddings", max_positions);
  // The key is written only for tied models, which also end without an output matrix further down.
  if (tied) b.boolean(d + "tie_word_embeddings", true);
  keys.u32(d + "vocab_size", vocab);
  keys.f32(d + "embedding_multiplier", embedding_multiplier);
  keys.f32(d + "logits_scaling", logits_scaling);
  keys.f32(d + "attention_multiplier", attention_multiplier);
  keys.f32(d + "residual_multiplier", residual_multiplier);
  keys.u32("stt.granite.audio_token_id", id_of("<|audio|>"));
  keys.u32("stt.granite.downsample_rate", downsample);
  keys.u32("stt.granite.window_size", window);
  mel_frontend_keys(keys, num_mels, 512, 160, "per_utterance");
  plain_mel_keys(keys);
  // Written only when a test sets this key in str_override.
  if (str_override.count("stt.frontend.mel_norm") != 0) keys.str("stt.frontend.mel_norm", "htk");

  b.str("tokenizer.ggml.model", tokenizer_model);
  // The same list that id_of searches, so the ids in the metadata match the tokenizer's.
  b.str_array("tokenizer.ggml.tokens", pieces());
  if (tokenizer_model == "gpt2") {
    b.str("tokenizer.ggml.pre", "qwen2");
    b.str_array("tokenizer.ggml.merges", {"Q Z"});
  }
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) {
    b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));
  }
  keys.str("tokenizer.chat_template",
    "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}<|end_of_text|>\n{% endfor %}");

  FixtureTensors tensors(b, seed, omit, &type_of);
  const auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const TensorValues& values) {
    tensors.put(name, type, ne, values);
  };
  const auto rnd = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale) {
    tensors.random(name, type, ne, scale);
  };
  const auto ln = [&](const std::string& name, int64_t width) { granite_layer_norm(tensors, name, width); };
  const auto lin = [&](const std::string& name, int64_t in, int64_t out) {
    granite_linear(tensors, name, matrix_type, in, out);
  };
  const ggml_type W = matrix_type;
  const int64_t h = enc_hidden;
  lin("enc.input_linear", input_dim(), h);
  lin("enc.ctc_proj", h, ctc_classes);
  lin("enc.ctc_bypass", ctc_classes, h);
  const GraniteBlockShape conformer{h, enc_heads, enc_head_dim, ff_mult, conv_kernel, conv_expansion, max_pos_emb};
  for (int32_t l = 0; l < enc_layers; ++l) {
    granite_encoder_block(tensors, "enc.blocks." + std::to_string(l) + ".", ".", W, conformer);
  }
  const int64_t ph = prj_hidden;
  rnd("proj.query", W, {ph, 3, 1}, 1.0f);
  lin("proj.linear", ph, dec_hidden);
  ln("proj.qformer.final_norm", ph);
  for (int32_t l = 0; l < prj_layers; ++l) {
    const std::string q = "proj.qformer.blocks." + std::to_string(l) + ".";
    for (const char* part : {"q", "k", "v", "out"}) lin(q + "self_attn." + part, ph, ph);
    ln(q + "norm_self_attn", ph);
    lin(q + "cross_attn.q", ph, ph);
    // Keys and values read the encoder output, so their input width is the encoder's, while query
    // and output stay at the projector width.
    lin(q + "cross_attn.k", encoder_width(), ph);
    lin(q + "cross_attn.v", encoder_width(), ph);
    lin(q + "cross_attn.out", ph, ph);
    ln(q + "norm_cross_attn", ph);
    lin(q + "ffn.up", ph, prj_intermediate);
    lin(q + "ffn.down", prj_intermediate, ph);
    ln(q + "norm_ffn", ph);
  }

  const int64_t dh = dec_hidden;
  std::vector<float> emb = unit_rows(seed * 31 + 1, dh, vocab);
  t("dec.token_embd.weight", W, {dh, vocab}, TensorValues::of(emb));
  const int64_t qr = int64_t{dec_heads} * dec_head_dim;
  // Key and value widths follow the smaller head count of grouped-query attention: 4 heads, 2
  // key-value heads and a head size of 8 give 32 and 16.
  const int64_t kvr = int64_t{dec_kv_heads} * dec_head_dim;
  // In scripted mode the zero matrices make attention and feed-forward add nothing to the residual
  // stream. The final state then depends only on the latest token's embedding.
  const auto dec = [&](const std::string& name, std::vector<int64_t> ne, int64_t fan_in) {
    t(name, W, std::move(ne),
      scripted ? TensorValues::constant(0.0f) : small_random(tensors.next(), fan_in_scale(fan_in)));
  };
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string q = "dec.blocks." + std::to_string(l) + ".";
    t(q + "norm_attn.weight", GGML_TYPE_F32, {dh}, around(tensors.next(), 1.0f, 0.2f));
    t(q + "norm_ffn.weight", GGML_TYPE_F32, {dh}, around(tensors.next(), 1.0f, 0.2f));
    dec(q + "attn.q.weight", {dh, qr}, dh);
    dec(q + "attn.k.weight", {dh, kvr}, dh);
    dec(q + "attn.v.weight", {dh, kvr}, dh);
    dec(q + "attn.o.weight", {qr, dh}, qr);
    dec(q + "ffn.gate.weight", {dh, dec_intermediate}, dh);
    dec(q + "ffn.up.weight", {dh, dec_intermediate}, dh);
    dec(q + "ffn.down.weight", {dec_intermediate, dh}, dec_intermediate);
  }
  // A constant norm weight keeps the direction of the embedding, so the links below still match
  // it.
  t("dec.output_norm.weight", GGML_TYPE_F32, {dh},
    scripted ? TensorValues::constant(1.0f) : around(tensors.next(), 1.0f, 0.2f));
  // With tied embeddings there is no separate output matrix, so the scripted links do not apply.
  if (tied) return;
  std::vector<float> out(static_cast<size_t>(dh * vocab));
  {
    std::mt19937_64 rng(seed * 77 + 3);
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    // Scripted models keep the noise within 0.05 so that the links stand out; the others get
    // values up to 0.4.
    for (float& x : out) x = scripted ? dist(rng) : 8.0f * dist(rng);
  }
  if (scripted) {
    // Row `to` points along the embedding of `from`: from -> to wins the arg-max.
    const auto link = [&](int32_t from, int32_t to) {
      // Embedding rows have unit root-mean-square, so the added part scores 3 / dh * dh = 3
      // against its own source token at any width. Links add up: an id with two different
      // successors gives both the same boost, so an answer should not need that.
      for (int64_t i = 0; i < dh; ++i) {
        out[static_cast<size_t>(to * dh + i)] +=
            3.0f / static_cast<float>(dh) * emb[static_cast<size_t>(from * dh + i)];
      }
    };
    std::vector<int32_t> ids = answer_ids;
    if (ids.empty()) {
      // Characters become ids by byte value, which counts on the byte pieces sitting at those ids.
      // The unsigned cast keeps bytes above 127 from turning negative.
      for (const char ch : answer) ids.push_back(static_cast<unsigned char>(ch));
    }
    // The chain starts at the token expected last in the prompt. The answer "ok" links the
    // end-of-role marker to 111, 111 to 107, and 107 to the end token.
    int32_t prev = start >= 0 ? start : id_of("<|end_of_role|>");
    for (const int32_t id : ids) {
      link(prev, id);
      prev = id;
    }
    // Sends the last id back into the answer instead of to the end token, so the output repeats.
    // With three ids and loop_to 1, it runs first, second, third, second, third and so on. An
    // index out of range ends normally.
    if (loop_to >= 0 && loop_to < static_cast<int32_t>(ids.size())) {
      link(prev, ids[static_cast<size_t>(loop_to)]);
    } else {
      link(prev, eos());
    }
  }
  t("dec.output.weight", W, {dh, vocab}, TensorValues::of(out));
}

bool GraniteSpeechFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

// Mixes a steady tone, a higher tone whose strength swings at 3 Hz, and noise drawn from the seed.
// The seed also shifts both pitches: 8 gives 260 and 1570 Hz. The sum stays within 0.42, and a
// negative n gives an empty signal.
std::vector<float> granite_speech_audio(int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  std::vector<float> v(static_cast<size_t>(std::max(n, 0)));
  const double f1 = 220.0 + 40.0 * (seed % 7);
  const double f2 = 1300.0 + 90.0 * (seed % 5);
  for (int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    v[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * f1 * t) +
                                                   0.1 * std::sin(2 * M_PI * f2 * t) * std::sin(2 * M_PI * 3.0 * t)) +
                                noise(rng);
  }
  return v;
}

}  // namespace orlay_testing
