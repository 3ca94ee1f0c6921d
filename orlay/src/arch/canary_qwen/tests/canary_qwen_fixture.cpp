/*
 * Builds a small model file in memory from the fields of a fixture and writes it to disk for tests
 * to load. The piece list is the base: the locator, the end token and the decoder's script are ids
 * looked up in it. fill() writes the keys, then the tokenizer, then the encoder and projector
 * tensors, and last the decoder's. Tests set fields or edit the omission and override maps before
 * fill() or write(), since the maps are read while the file is being built.
 */
#include "arch/canary_qwen/tests/canary_qwen_fixture.h"

#include "testing/causal_lm_fixture.h"
#include "testing/reference_kit.h"

namespace orlay_testing {

namespace {

const char* const kWords[] = {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<|audio|>", "user",
                              "assistant",    "cyc1",       "cyc2",          "cyc3"};
// The id of the newline byte's piece, which the chat prompt also uses between its turns.
constexpr int32_t kNewline = 10;

}  // namespace

// The byte pieces come first, then the words in table order, then padding up to vocab. Leaving a
// word out moves the later words down by one id, so ids have to be looked up and not written as
// constants.
std::vector<std::string> CanaryQwenFixture::pieces() const {
  std::vector<std::string> p = byte_pieces();
  for (const char* w : kWords) {
    if (omit.count(w) == 0) p.emplace_back(w);
  }
  pad_pieces(p, vocab);
  return p;
}

// The list is rebuilt on each call, so the id follows the current omit set and vocab.
int32_t CanaryQwenFixture::id_of(const std::string& piece) const { return piece_id(pieces(), piece); }

std::vector<int32_t> CanaryQwenFixture::bytes_of(const std::string& text) { return byte_ids(text); }

void CanaryQwenFixture::fill(GgufBuilder& b) const {
  // Edits are applied by key name as the keys are written. The tensors below still use the
  // fixture's own fields, so an overridden key can disagree with the shapes in the file.
  const FixtureKeys keys(b, {.omit = omit, .u32 = &u32_override, .as_i32 = &as_i32, .f32 = &f32_override});
  b.arch("canary_qwen");
  const std::string e = "stt.canary_qwen.encoder.";
  keys.u32(e + "n_layers", enc_layers);
  keys.u32(e + "d_model", d_model);
  keys.u32(e + "n_heads", enc_heads);
  keys.u32(e + "d_ff", d_ff);
  keys.u32(e + "conv_kernel", kernel);
  keys.u32(e + "subsampling_factor", 8);
  keys.u32(e + "subsampling_channels", channels);
  keys.u32(e + "pos_emb_max_len", 5000);
  keys.u32("stt.canary_qwen.perception.output_dim", hidden);
  keys.u32("stt.canary_qwen.perception.audio_locator_id", locator());
  const std::string d = "stt.canary_qwen.decoder.";
  const LmShape shape{dec_layers, hidden, intermediate, heads, kv_heads, head_dim};
  lm_shape_keys(keys, d, shape);
  keys.u32(d + "max_position_embeddings", max_positions);
  keys.u32(d + "vocab_size", vocab);
  keys.f32(d + "rms_norm_eps", 1e-6f);
  keys.f32(d + "rope_theta", 1000000.0f);
  keys.u32("stt.frontend.sample_rate", 16000);
  keys.u32("stt.frontend.num_mels", 128);
  keys.u32("stt.frontend.n_fft", 512);
  keys.u32("stt.frontend.win_length", 400);
  keys.u32("stt.frontend.hop_length", 160);
  keys.f32("stt.frontend.pre_emphasis", 0.97f);
  keys.f32("stt.frontend.f_min", 0.0f);
  keys.f32("stt.frontend.f_max", 8000.0f);
  keys.str("stt.frontend.pad_mode", "constant");
  keys.str("stt.frontend.normalize", "per_feature");

  byte_bpe_keys(b, pieces());
  // This key goes straight to the builder and not through keys, so omit has to be tested by hand
  // here.
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));

  FixtureTensors tensors(b, seed, omit, &type_of);
  const auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale) {
    tensors.random(name, type, ne, scale);
  };
  const auto ones = [&](const std::string& name, std::vector<int64_t> ne) { tensors.ones(name, ne); };
  // The argument is the number of inputs that feed one output: 9 for a 3 x 3 depthwise kernel, C
  // for a pointwise one.
  const auto k = fan_in_scale;
  const ggml_type W = matrix_type;
  const int64_t E = d_model, C = channels;
  for (const char* dw : {"0", "2", "5"}) {
    t(std::string("enc.pre_encode.conv.") + dw + ".weight", conv_type, {3, 3, 1, C}, k(9));
    t(std::string("enc.pre_encode.conv.") + dw + ".bias", GGML_TYPE_F32, {C}, 0.1f);
  }
  for (const char* pw : {"3", "6"}) {
    t(std::string("enc.pre_encode.conv.") + pw + ".weight", conv_type, {1, 1, C, C}, k(C));
    t(std::string("enc.pre_encode.conv.") + pw + ".bias", GGML_TYPE_F32, {C}, 0.1f);
  }
  // 128 mels halved three times leave 16 bins, so with 2 channels the layer takes 32 inputs.
  t("enc.pre_encode.out.weight", W, {C * 16, E}, k(C * 16));
  t("enc.pre_encode.out.bias", GGML_TYPE_F32, {E}, 0.1f);
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string P = "enc.blocks." + std::to_string(l) + ".";
    const auto norm = [&](const std::string& name) {
      ones(P + name + ".weight", {E});
      t(P + name + ".bias", GGML_TYPE_F32, {E}, 0.1f);
    };
    norm("norm_ff1");
    t(P + "ff1.linear1.weight", W, {E, d_ff}, k(E));
    t(P + "ff1.linear1.bias", GGML_TYPE_F32, {d_ff}, 0.1f);
    t(P + "ff1.linear2.weight", W, {d_ff, E}, k(d_ff));
    t(P + "ff1.linear2.bias", GGML_TYPE_F32, {E}, 0.1f);
    norm("norm_attn");
    for (const char* q : {"q", "k", "v", "out"}) {
      t(P + "attn.linear_" + q + ".weight", W, {E, E}, k(E));
      t(P + "attn.linear_" + q + ".bias", GGML_TYPE_F32, {E}, 0.1f);
    }
    t(P + "attn.linear_pos.weight", W, {E, E}, k(E));
    t(P + "attn.pos_bias_u", GGML_TYPE_F32, {E / enc_heads, enc_heads}, 0.3f);
    t(P + "attn.pos_bias_v", GGML_TYPE_F32, {E / enc_heads, enc_heads}, 0.3f);
    norm("norm_conv");
    // Twice the channels that the depthwise kernel takes, 32 against 16, as a gate halves them in
    // between.
    t(P + "conv.pointwise1.weight", conv_type, {1, E, 2 * E}, k(E));
    t(P + "conv.pointwise1.bias", GGML_TYPE_F32, {2 * E}, 0.1f);
    t(P + "conv.depthwise.weight", conv_type, {kernel, 1, E}, k(kernel));
    t(P + "conv.depthwise.bias", GGML_TYPE_F32, {E}, 0.1f);
    t(P + "conv.pointwise2.weight", conv_type, {1, E, E}, k(E));
    t(P + "conv.pointwise2.bias", GGML_TYPE_F32, {E}, 0.1f);
    ones(P + "conv.bn.weight", {E});
    t(P + "conv.bn.bias", GGML_TYPE_F32, {E}, 0.2f);
    t(P + "conv.bn.running_mean", GGML_TYPE_F32, {E}, 0.3f);
    // The loader divides by the square root of this variance, so it has to stay positive; seeded
    // values could be negative.
    ones(P + "conv.bn.running_var", {E});
    norm("norm_ff2");
    t(P + "ff2.linear1.weight", W, {E, d_ff}, k(E));
    t(P + "ff2.linear1.bias", GGML_TYPE_F32, {d_ff}, 0.1f);
    t(P + "ff2.linear2.weight", W, {d_ff, E}, k(d_ff));
    t(P + "ff2.linear2.bias", GGML_TYPE_F32, {E}, 0.1f);
    norm("norm_out");
  }
  const int64_t h = hidden;
  t("enc.proj.weight", W, {E, h}, k(E));
  t("enc.proj.bias", GGML_TYPE_F32, {h}, 0.1f);

  // The query width equals hidden because the loader insists on heads x head_dim = hidden, here 4
  // x 8 = 32.
  WalkingDecoder walk{.kind = decoder,
                      .layer_prefix = "dec.blocks.",
                      .shape = shape,
                      .layer = {.gain = dec_gain, .qk_norm = true, .q_width = h},
                      .vocab = vocab,
                      .newline = kNewline,
                      .eos = eos(),
                      .loops = script_loops};
  // Script words turn into ids only now, so they match the piece list that was written above.
  for (const std::string& piece : script) walk.script.push_back(id_of(piece));
  walking_decoder_tensors(tensors, W, seed, walk);
}

bool CanaryQwenFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace orlay_testing
