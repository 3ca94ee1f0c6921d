/*
 * Writes a small synthetic speech model for tests, first its keys and tokenizer and then its
 * tensors, into one GgufBuilder that write() saves to a path. The piece list is rebuilt from the
 * struct's fields on each request, and the token ids written as keys are looked up in that same
 * list, so ids and tokenizer agree. Weights come from the seed and a position, which makes two
 * files from equal fields hold equal random values. Overrides act on the keys while tensor shapes
 * follow the fields, so a test can make the two disagree.
 */
#include "arch/qwen3_asr/tests/qwen3_fixture.h"

#include "testing/causal_lm_fixture.h"

namespace orlay_testing {

namespace {

const char* const kWords[] = {"la", "ng", "system", "user", "assistant", "<|im_start|>", "<|im_end|>", "<asr_text>",
                              "<|audio_start|>", "<|audio_pad|>", "<|audio_end|>", "<|endoftext|>"};

// A uniform value in [-1, 1) from a seed and an index (splitmix64).
float hashed_uniform(uint64_t seed, int64_t i) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(i) + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits fit a double exactly. Divided by 2^53 they lie in [0, 1), and the last step
  // stretches that to a range centred on zero.
  return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
}

// Length left after three halvings that round up, one per stem convolution: 16 gives 8, 4, 2, and
// 50 gives 25, 13, 7. It must match the stem's real output height, because the width of
// enc.conv_out.weight is computed from it.
int32_t stem_len(int32_t n) {
  for (int k = 0; k < 3; ++k) n = (n + 1) / 2;
  return n;
}

}  // namespace

std::vector<std::string> QwenFixture::pieces() const {
  std::vector<std::string> p = byte_pieces();
  for (const char* w : kWords) p.emplace_back(w);
  pad_pieces(p, vocab);
  // A dropped piece is renamed in place, not erased, so the ids of the pieces behind it do not
  // shift and the vocabulary keeps its size.
  for (const std::string& gone : drop_pieces) {
    for (std::string& piece : p) {
      if (piece == gone) piece = "<|gone_" + gone + "|>";
    }
  }
  return p;
}

int32_t QwenFixture::id_of(const std::string& piece) const { return piece_id(pieces(), piece); }

void QwenFixture::fill(GgufBuilder& b) const {
  const FixtureKeys keys(b, {.omit = omit, .u32 = &u32_override, .as_i32 = &as_i32,
                             .str = &str_override, .f32 = &f32_override});
  // Writes a boolean key only when the test supplies a value; otherwise the file lacks the key and
  // the reader's own default applies.
  const auto flag = [&](const std::string& key) {
    const auto o = bool_override.find(key);
    if (o != bool_override.end()) b.boolean(key, o->second);
  };
  b.arch("qwen3_asr");
  const std::string e = "stt.qwen3_asr.encoder.";
  keys.u32(e + "n_layers", enc_layers);
  keys.u32(e + "d_model", d_model);
  keys.u32(e + "n_heads", enc_heads);
  keys.u32(e + "ffn_dim", enc_ffn);
  keys.u32(e + "num_mel_bins", mel_bins);
  keys.u32(e + "downsample_hidden", stem_channels);
  keys.u32(e + "output_dim", hidden);
  keys.u32(e + "max_source_positions", 1500);
  keys.u32(e + "n_window", n_window);
  keys.u32(e + "n_window_infer", 400);
  keys.u32(e + "conv_chunksize", 500);
  keys.str(e + "activation", "gelu");
  const std::string d = "stt.qwen3_asr.decoder.";
  // The same shape feeds the decoder keys here and the layer tensors further down, which keeps the
  // two in step.
  const LmShape shape{dec_layers, hidden, intermediate, heads, kv_heads, head_dim};
  lm_shape_keys(keys, d, shape);
  keys.str(d + "hidden_act", "silu");
  keys.f32(d + "rms_norm_eps", rms_eps);
  keys.f32(d + "rope_theta", 1000000.0f);
  // The three sections sum to head_dim / 2, with the time section taking the remainder of the
  // division. A head_dim of 8 gives 4 in total: 1 for h, 1 for w and 2 for t.
  const uint32_t quarter = static_cast<uint32_t>(head_dim / 2);
  keys.u32(d + "rope_mrope_section_t", quarter - 2 * (quarter / 3));
  keys.u32(d + "rope_mrope_section_h", quarter / 3);
  keys.u32(d + "rope_mrope_section_w", quarter / 3);
  flag(d + "rope_mrope_interleaved");
  keys.u32(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
  flag(d + "tie_word_embeddings");
  keys.u32(d + "vocab_size", static_cast<uint32_t>(vocab));
  keys.u32("stt.qwen3_asr.audio_token_id", static_cast<uint32_t>(id_of("<|audio_pad|>")));
  keys.u32("stt.qwen3_asr.audio_start_token_id", static_cast<uint32_t>(id_of("<|audio_start|>")));
  keys.u32("stt.qwen3_asr.audio_end_token_id", static_cast<uint32_t>(id_of("<|audio_end|>")));
  mel_frontend_keys(keys, mel_bins, 400, 160, "per_feature");
  plain_mel_keys(keys);
  // These keys are left out unless a test overrides them. A string override wins and stores the
  // key as a string; for an integer override the 0 is just the value to be replaced.
  for (const char* key : {"stt.frontend.chunk_length", "stt.frontend.n_samples", "stt.frontend.nb_max_frames"}) {
    if (u32_override.count(key) != 0 || str_override.count(key) != 0) {
      if (str_override.count(key) != 0) {
        b.str(key, str_override.at(key));
      } else {
        keys.u32(key, 0);
      }
    }
  }

  const bool merges = omit.count("tokenizer.ggml.merges") == 0;
  // The two merges build "la" and "ng", the first two entries of kWords. With the merges key
  // omitted, an empty list is passed instead.
  byte_bpe_keys(b, pieces(), {}, merges ? std::vector<std::string>{"l a", "n g"} : std::vector<std::string>{});
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));

  FixtureTensors tensors(b, seed, omit, &type_of);
  // Each element depends on the tensor's own seed and its index alone, so the order in which
  // elements are produced does not matter.
  tensors.draw = [](uint64_t my, float scale) {
    return TensorValues::by_index([my, scale](int64_t i) { return scale * hashed_uniform(my, i); });
  };
  // Norm weights stay within 0.2 of one.
  tensors.near_one = [](uint64_t my) {
    return TensorValues::by_index([my](int64_t i) { return 1.0f + 0.2f * hashed_uniform(my, i); });
  };
  const auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale) {
    tensors.random(name, type, ne, scale);
  };
  const auto ones = [&](const std::string& name, std::vector<int64_t> ne) { tensors.ones(name, ne); };
  const ggml_type W = matrix_type;
  const int64_t c = stem_channels;
  const int64_t fb = stem_len(mel_bins);
  const int64_t dm = d_model;
  const auto k = fan_in_scale;
  t("enc.conv.0.weight", GGML_TYPE_F32, {3, 3, 1, c}, 0.5f);
  t("enc.conv.0.bias", GGML_TYPE_F32, {c}, 0.1f);
  for (int i = 1; i < 3; ++i) {
    // The fan-in is a 3 x 3 kernel over c input channels, 36 for the default 4 channels.
    t("enc.conv." + std::to_string(i) + ".weight", GGML_TYPE_F32, {3, 3, c, c}, k(9 * c));
    t("enc.conv." + std::to_string(i) + ".bias", GGML_TYPE_F32, {c}, 0.1f);
  }
  // The stem's channels and remaining mel rows are flattened into one input vector, 4 * 2 = 8 wide
  // with the defaults.
  t("enc.conv_out.weight", W, {c * fb, dm}, k(c * fb));
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string p0 = "enc.blocks." + std::to_string(l) + ".";
    ones(p0 + "norm_attn.weight", {dm});
    t(p0 + "norm_attn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    for (const char* q : {"q", "k", "v"}) {
      t(p0 + "attn." + q + ".weight", W, {dm, dm}, k(dm));
      t(p0 + "attn." + q + ".bias", GGML_TYPE_F32, {dm}, 0.1f);
    }
    t(p0 + "attn.out.weight", W, {dm, dm}, k(dm));
    t(p0 + "attn.out.bias", GGML_TYPE_F32, {dm}, 0.1f);
    ones(p0 + "norm_ffn.weight", {dm});
    t(p0 + "norm_ffn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t(p0 + "ffn.fc1.weight", W, {dm, enc_ffn}, k(dm));
    t(p0 + "ffn.fc1.bias", GGML_TYPE_F32, {enc_ffn}, 0.1f);
    t(p0 + "ffn.fc2.weight", W, {enc_ffn, dm}, k(enc_ffn));
    t(p0 + "ffn.fc2.bias", GGML_TYPE_F32, {dm}, 0.1f);
  }
  ones("enc.ln_post.weight", {dm});
  t("enc.ln_post.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t("enc.proj1.weight", W, {dm, dm}, k(dm));
  t("enc.proj1.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t("enc.proj2.weight", W, {dm, hidden}, k(dm));
  t("enc.proj2.bias", GGML_TYPE_F32, {hidden}, 0.1f);

  // Token embeddings: unit-length random rows for the structured decoders.
  const int64_t h = hidden;
  const bool z = zero_layers || eos_echo;
  std::vector<float> emb = rms_rows(seed * 31 + 1, h, vocab, zero_layers ? 1.0f : 0.5f);
  // Must run before the embeddings are handed to the tensor below, since it rewrites a row of emb.
  if (eos_echo) answer_with(emb, h, id_of("\xC4\x8A"), eos());
  tensors.put("dec.token_embd.weight", W, {h, vocab}, TensorValues::of(emb));
  const LmLayerOptions layer{.zero = z, .qk_norm = true};
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string p0 = "dec.blocks." + std::to_string(l) + ".";
    lm_attention_tensors(tensors, p0, W, shape, layer);
    lm_ffn_tensors(tensors, p0, W, shape, layer);
  }
  tensors.ones("dec.output_norm.weight", {h}, z);
}

bool QwenFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace orlay_testing
