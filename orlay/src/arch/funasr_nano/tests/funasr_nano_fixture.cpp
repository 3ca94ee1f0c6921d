#include "arch/funasr_nano/tests/funasr_nano_fixture.h"

#include "testing/causal_lm_fixture.h"
#include "testing/reference_kit.h"

namespace orlay_testing {

namespace {

const char* const kWords[] = {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "system", "user", "assistant",
                              "cyc1",         "cyc2",       "cyc3"};
constexpr int32_t kNewline = 10;

}  // namespace

std::vector<std::string> FunAsrNanoFixture::pieces() const {
  std::vector<std::string> p = byte_pieces();
  for (const char* w : kWords) {
    if (omit.count(w) == 0) p.emplace_back(w);
  }
  for (const std::string& w : extra_pieces) p.push_back(w);
  pad_pieces(p, vocab);
  return p;
}

int32_t FunAsrNanoFixture::id_of(const std::string& piece) const { return piece_id(pieces(), piece); }

std::vector<int32_t> FunAsrNanoFixture::bytes_of(const std::string& text) { return byte_ids(text); }

void FunAsrNanoFixture::fill(GgufBuilder& b) const {
  const FixtureKeys keys(b, {.omit = omit, .u32 = &u32_override, .as_i32 = &as_i32,
                             .str = &str_override, .f32 = &f32_override});
  for (const auto& [key, value] : bool_override) b.boolean(key, value);
  b.arch("funasr_nano");
  if (!languages.empty()) b.str_array("general.languages", languages);
  const std::string e = "stt.funasr_nano.encoder.";
  keys.u32(e + "n_blocks", enc_blocks);
  keys.u32(e + "tp_blocks", tp_blocks);
  keys.u32(e + "d_model", d_model);
  keys.u32(e + "d_input", int64_t{num_mels} * lfr_m);
  keys.u32(e + "n_heads", enc_heads);
  keys.u32(e + "d_ff", d_ff);
  keys.u32(e + "kernel_size", kernel);
  keys.u32(e + "sanm_shift", 0);
  keys.str(e + "attention_type", "sanm");
  const std::string a = "stt.funasr_nano.adaptor.";
  keys.u32(a + "n_blocks", ad_blocks);
  keys.u32(a + "encoder_dim", d_model);
  keys.u32(a + "llm_dim", hidden);
  keys.u32(a + "pre_ffn_dim", pre_ffn);
  keys.u32(a + "block_ffn_dim", block_ffn);
  keys.u32(a + "n_heads", ad_heads);
  keys.u32(a + "d_head", hidden / ad_heads);
  keys.f32(a + "layer_norm_eps", 1e-5f);
  keys.str(a + "activation", "relu");
  keys.u32(a + "downsample_rate", 1);
  if (bool_override.count(a + "use_low_frame_rate") == 0 && !use_lfr) b.boolean(a + "use_low_frame_rate", false);
  const std::string d = "stt.funasr_nano.decoder.";
  const LmShape shape{dec_layers, hidden, intermediate, heads, kv_heads, head_dim};
  lm_shape_keys(keys, d, shape);
  keys.u32(d + "vocab_size", vocab);
  keys.u32(d + "max_position_embeddings", max_positions);
  keys.f32(d + "rms_norm_eps", 1e-6f);
  keys.f32(d + "rope_theta", 1000000.0f);
  keys.str(d + "activation", "silu");
  keys.str("stt.frontend.type", "kaldi_fbank_lfr");
  keys.u32("stt.frontend.num_mels", num_mels);
  keys.u32("stt.frontend.sample_rate", 16000);
  keys.u32("stt.frontend.n_fft", 512);
  keys.u32("stt.frontend.win_length", 400);
  keys.u32("stt.frontend.hop_length", 160);
  keys.str("stt.frontend.window", "hamming");
  keys.str("stt.frontend.normalize", "none");
  keys.str("stt.frontend.fbank_style", "kaldi_htk");
  keys.f32("stt.frontend.dither", 0.0f);
  keys.u32("stt.frontend.lfr_m", lfr_m);
  keys.u32("stt.frontend.lfr_n", lfr_n);

  byte_bpe_keys(b, pieces());
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));

  FixtureTensors tensors(b, seed, omit, &type_of);
  const auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale) {
    tensors.random(name, type, ne, scale);
  };
  const auto ones = [&](const std::string& name, std::vector<int64_t> ne) { tensors.ones(name, ne); };
  const auto k = fan_in_scale;
  const ggml_type W = matrix_type;
  const int64_t dm = d_model;
  const int64_t din = int64_t{num_mels} * lfr_m;
  const auto sanm_layer = [&](const std::string& p, int64_t in) {
    ones(p + ".norm_attn.weight", {in});
    t(p + ".norm_attn.bias", GGML_TYPE_F32, {in}, 0.1f);
    t(p + ".attn.qkv.weight", W, {in, 3 * dm}, k(in));
    t(p + ".attn.qkv.bias", GGML_TYPE_F32, {3 * dm}, 0.1f);
    t(p + ".attn.out.weight", W, {dm, dm}, k(dm));
    t(p + ".attn.out.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t(p + ".attn.fsmn.weight", GGML_TYPE_F32, {kernel, 1, dm}, 0.3f);
    ones(p + ".norm_ffn.weight", {dm});
    t(p + ".norm_ffn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t(p + ".ffn.fc1.weight", W, {dm, d_ff}, k(dm));
    t(p + ".ffn.fc1.bias", GGML_TYPE_F32, {d_ff}, 0.1f);
    t(p + ".ffn.fc2.weight", W, {d_ff, dm}, k(d_ff));
    t(p + ".ffn.fc2.bias", GGML_TYPE_F32, {dm}, 0.1f);
  };
  sanm_layer("enc.encoders0.0", din);
  for (int32_t i = 0; i + 1 < enc_blocks; ++i) sanm_layer("enc.encoders." + std::to_string(i), dm);
  ones("enc.after_norm.weight", {dm});
  t("enc.after_norm.bias", GGML_TYPE_F32, {dm}, 0.1f);
  for (int32_t i = 0; i < tp_blocks; ++i) sanm_layer("enc.tp_encoders." + std::to_string(i), dm);
  ones("enc.tp_norm.weight", {dm});
  t("enc.tp_norm.bias", GGML_TYPE_F32, {dm}, 0.1f);
  const int64_t h = hidden;
  t("adaptor.linear1.weight", W, {dm, pre_ffn}, k(dm));
  t("adaptor.linear1.bias", GGML_TYPE_F32, {pre_ffn}, 0.1f);
  t("adaptor.linear2.weight", W, {pre_ffn, h}, k(pre_ffn));
  t("adaptor.linear2.bias", GGML_TYPE_F32, {h}, 0.1f);
  for (int32_t i = 0; i < ad_blocks; ++i) {
    const std::string p = "adaptor.blocks." + std::to_string(i);
    ones(p + ".norm_attn.weight", {h});
    t(p + ".norm_attn.bias", GGML_TYPE_F32, {h}, 0.1f);
    for (const char* m : {".attn.q", ".attn.k", ".attn.v", ".attn.out"}) {
      t(p + m + ".weight", W, {h, h}, k(h));
      t(p + m + ".bias", GGML_TYPE_F32, {h}, 0.1f);
    }
    ones(p + ".norm_ffn.weight", {h});
    t(p + ".norm_ffn.bias", GGML_TYPE_F32, {h}, 0.1f);
    t(p + ".ffn.fc1.weight", W, {h, block_ffn}, k(h));
    t(p + ".ffn.fc1.bias", GGML_TYPE_F32, {block_ffn}, 0.1f);
    t(p + ".ffn.fc2.weight", W, {block_ffn, h}, k(block_ffn));
    t(p + ".ffn.fc2.bias", GGML_TYPE_F32, {h}, 0.1f);
  }

  WalkingDecoder walk{.kind = decoder,
                      .layer_prefix = "dec.layers.",
                      .shape = shape,
                      .layer = {.gain = dec_gain, .qk_norm = true},
                      .vocab = vocab,
                      .newline = kNewline,
                      .eos = eos(),
                      .loops = script_loops};
  for (const std::string& piece : script) walk.script.push_back(id_of(piece));
  walking_decoder_tensors(tensors, W, seed, walk);
}

bool FunAsrNanoFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace orlay_testing
