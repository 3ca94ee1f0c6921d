/*
 * Writes small moss model files for the tests, so that loading and running need no real weights.
 * write() has fill() put the metadata keys, the tokenizer and the tensors into one builder, which
 * then goes to disk. The prompt arrays and special ids are looked up in the same piece list that
 * is written as the tokenizer, so they agree with it unless a test overrides them. A test sets the
 * struct's fields or its override and omit tables before calling write(); fill() reads them and
 * changes nothing in the struct.
 */
#include "arch/moss/tests/moss_fixture.h"

#include "testing/causal_lm_fixture.h"
#include "testing/reference_kit.h"

namespace orlay_testing {

namespace {

const char* const kWords[] = {"<|im_start|>", "<|im_end|>", "<|audio|>", "<|endoftext|>"};

}  // namespace

// A piece's id is its index here, so the order is fixed: byte pieces, then the special words, then
// padding up to vocab. Inserting anything earlier shifts the ids behind it.
std::vector<std::string> MossFixture::pieces() const {
  std::vector<std::string> p = byte_pieces();
  for (const char* w : kWords) p.emplace_back(w);
  pad_pieces(p, vocab);
  return p;
}

int32_t MossFixture::id_of(const std::string& piece) const { return piece_id(pieces(), piece); }

std::vector<int32_t> MossFixture::bytes_of(const std::string& text) { return byte_ids(text); }

std::vector<int32_t> MossFixture::prefix() const {
  std::vector<int32_t> ids = {id_of("<|im_start|>")};
  const std::vector<int32_t> user = bytes_of("user\n");
  ids.insert(ids.end(), user.begin(), user.end());
  return ids;
}

std::vector<int32_t> MossFixture::head() const { return bytes_of("\n"); }

// The last id is the newline byte, which makes it the last token of the whole prompt.
std::vector<int32_t> MossFixture::tail() const {
  std::vector<int32_t> ids = {id_of("<|im_end|>"), id_of("<|im_start|>")};
  const std::vector<int32_t> a = bytes_of("ai\n");
  ids.insert(ids.end(), a.begin(), a.end());
  return ids;
}

// With the default instruction this is 1 + 10 + 5 = 16 ids, and prefix() has 6, so a prompt is 22
// ids plus its audio section.
std::vector<int32_t> MossFixture::suffix() const {
  std::vector<int32_t> ids = head();
  const std::vector<int32_t> text = bytes_of(instruction);
  ids.insert(ids.end(), text.begin(), text.end());
  const std::vector<int32_t> t = tail();
  ids.insert(ids.end(), t.begin(), t.end());
  return ids;
}

std::vector<int32_t> MossFixture::digits() const { return bytes_of("0123456789"); }

void MossFixture::fill(GgufBuilder& b) const {
  const FixtureKeys keys(b, {.omit = omit,
                          .u32 = &u32_override,
                          .as_i32 = &as_i32,
                          .str = &str_override,
                          .f32 = &f32_override,
                          .arrays = &array_override});
  // FixtureKeys is given no table for booleans, so these go straight to the builder.
  for (const auto& [key, value] : bool_override) b.boolean(key, value);
  b.arch("moss");
  const std::string e = "stt.moss.encoder.";
  keys.u32(e + "n_layers", enc_layers);
  keys.u32(e + "d_model", d_model);
  keys.u32(e + "n_heads", enc_heads);
  keys.u32(e + "ffn_dim", enc_ffn);
  keys.u32(e + "num_mel_bins", mel_bins);
  keys.u32(e + "max_source_positions", max_source);
  keys.str(e + "activation", "gelu");
  // The adaptor takes merge encoder frames side by side: 16 * 4 = 64 inputs by default.
  keys.u32("stt.moss.adaptor.input_dim", static_cast<uint32_t>(d_model * merge));
  keys.u32("stt.moss.audio_merge_size", merge);
  const std::string d = "stt.moss.decoder.";
  const LmShape shape{dec_layers, hidden, intermediate, heads, kv_heads, head_dim};
  lm_shape_keys(keys, d, shape);
  keys.str(d + "hidden_act", "silu");
  keys.f32(d + "rms_norm_eps", rms_eps);
  keys.f32(d + "rope_theta", 1000000.0f);
  keys.u32(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
  keys.u32(d + "vocab_size", static_cast<uint32_t>(vocab));
  keys.u32("stt.moss.audio_token_id", static_cast<uint32_t>(audio_id()));
  // One token covers two mel hops times merge, 2 * 160 * 4 = 1280 samples, which gives 12.5 tokens
  // per second at 16 kHz.
  keys.f32("stt.moss.audio_tokens_per_second", 16000.0f / (2.0f * 160.0f * static_cast<float>(merge)));
  keys.u32("stt.moss.time_marker_every_seconds", 2);
  keys.i32_array("stt.moss.prompt_prefix_tokens", prefix());
  keys.i32_array("stt.moss.prompt_suffix_tokens", suffix());
  keys.i32_array("stt.moss.digit_tokens", digits());
  keys.str("stt.moss.prompt_instruction", instruction);
  keys.i32_array("stt.moss.prompt_instruction_head_tokens", head());
  keys.i32_array("stt.moss.prompt_instruction_tail_tokens", tail());
  mel_frontend_keys(keys, mel_bins, 400, 160, "per_utterance");
  plain_mel_keys(keys);
  // An entry in the float table replaces the integer key, giving a file whose n_samples has the
  // wrong type. The branches exclude each other so the key is written once.
  if (f32_override.count("stt.frontend.n_samples") != 0) {
    b.f32("stt.frontend.n_samples", f32_override.at("stt.frontend.n_samples"));
  } else {
    keys.u32("stt.frontend.n_samples", static_cast<uint32_t>(chunk_samples));
  }

  byte_bpe_keys(b, pieces());
  // Written without the keys helper, so the omit set has to be checked by hand.
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));

  FixtureTensors t(b, seed, omit, &type_of);
  // matrix_type reaches the attention, feed-forward, adaptor and embedding matrices; the
  // convolutions, position table and biases stay F32 whatever a test picks.
  const ggml_type W = matrix_type;
  const int64_t dm = d_model;
  const auto k = fan_in_scale;
  // Weights are scaled by their number of inputs, here 3 taps times mel_bins.
  t.random("enc.conv.0.weight", GGML_TYPE_F32, {3, mel_bins, dm}, k(3 * mel_bins));
  t.random("enc.conv.0.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t.random("enc.conv.1.weight", GGML_TYPE_F32, {3, dm, dm}, k(3 * dm));
  t.random("enc.conv.1.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t.random("enc.pos_emb.weight", GGML_TYPE_F32, {dm, max_source}, 0.5f);
  t.ones("enc.final_norm.weight", {dm});
  t.random("enc.final_norm.bias", GGML_TYPE_F32, {dm}, 0.1f);
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string p0 = "enc.blocks." + std::to_string(l) + ".";
    t.ones(p0 + "norm_attn.weight", {dm});
    t.random(p0 + "norm_attn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t.random(p0 + "attn.q.weight", W, {dm, dm}, k(dm));
    t.random(p0 + "attn.q.bias", GGML_TYPE_F32, {dm}, 0.1f);
    // The key projection has no bias tensor, unlike q, v and out.
    t.random(p0 + "attn.k.weight", W, {dm, dm}, k(dm));
    t.random(p0 + "attn.v.weight", W, {dm, dm}, k(dm));
    t.random(p0 + "attn.v.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t.random(p0 + "attn.out.weight", W, {dm, dm}, k(dm));
    t.random(p0 + "attn.out.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t.ones(p0 + "norm_ffn.weight", {dm});
    t.random(p0 + "norm_ffn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t.random(p0 + "ffn.fc1.weight", W, {dm, enc_ffn}, k(dm));
    t.random(p0 + "ffn.fc1.bias", GGML_TYPE_F32, {enc_ffn}, 0.1f);
    t.random(p0 + "ffn.fc2.weight", W, {enc_ffn, dm}, k(enc_ffn));
    t.random(p0 + "ffn.fc2.bias", GGML_TYPE_F32, {dm}, 0.1f);
  }
  const int64_t h = hidden;
  t.random("adaptor.fc1.weight", W, {dm * merge, h}, k(dm * merge));
  t.random("adaptor.fc1.bias", GGML_TYPE_F32, {h}, 0.1f);
  t.random("adaptor.fc2.weight", W, {h, h}, k(h));
  t.random("adaptor.fc2.bias", GGML_TYPE_F32, {h}, 0.1f);
  t.ones("adaptor.norm_out.weight", {h});
  t.random("adaptor.norm_out.bias", GGML_TYPE_F32, {h}, 0.1f);

  const bool z = zero_layers || eos_first;
  std::vector<float> emb = rms_rows(seed * 31 + 1, h, vocab, z ? 1.0f : 0.5f);
  // Must run before the put below, which stores emb. The row changed is that of the newline
  // closing tail().
  if (eos_first) answer_with(emb, h, suffix().back(), eos());
  t.put("dec.token_embd.weight", W, {h, vocab}, TensorValues::of(emb));
  const LmLayerOptions layer{.gain = dec_gain, .zero = z, .qk_norm = true};
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string p0 = "dec.blocks." + std::to_string(l) + ".";
    lm_attention_tensors(t, p0, W, shape, layer);
    lm_ffn_tensors(t, p0, W, shape, layer);
  }
  t.ones("dec.output_norm.weight", {h}, z);
}

bool MossFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace orlay_testing
