/*
 * Builds a small but complete GGUF model file from the fixture's fields. The write method hands an
 * empty builder to fill, which puts in the keys and the tokenizer first and the weights after
 * them. One list of pieces decides the token ids, so the bos, eos and audio keys, the control
 * types and the successor head agree on what an id means. The keys pass through a helper that
 * holds the omit set and the override maps, so a test can spoil one value and leave the rest of
 * the file consistent.
 */
#include "arch/voxtral/tests/voxtral_fixture.h"

#include <algorithm>

#include "testing/causal_lm_fixture.h"
#include "testing/reference_kit.h"

namespace orlay_testing {

namespace {

// The order fixes the ids. The byte pieces fill 0 to 255, so "<s>" is 256, "</s>" 257, "[INST]"
// 258 and so on to "[AUDIO]" at 262.
const char* const kSpecials[] = {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"};
constexpr int32_t kNormal = 1;
constexpr int32_t kControl = 3;

}  // namespace

std::vector<std::string> VoxtralFixture::pieces() const {
  std::vector<std::string> p = byte_pieces();
  // An omitted piece keeps its slot under another name, so later ids do not shift: without
  // "[TRANSCRIBE]" the audio piece is still 262.
  for (const char* w : kSpecials) p.emplace_back(omit.count(w) != 0 ? std::string("<gone_") + w + ">" : w);
  pad_pieces(p, vocab, "<pad_", ">");
  return p;
}

int32_t VoxtralFixture::id_of(const std::string& piece) const { return piece_id(pieces(), piece); }

std::vector<int32_t> VoxtralFixture::bytes_of(const std::string& text) { return byte_ids(text); }

std::vector<std::pair<int32_t, int32_t>> VoxtralFixture::links() const {
  std::vector<std::pair<int32_t, int32_t>> out;
  // Links one text into a chain. For "quick" that is from to q, q to u, u to i, i to c, c to k,
  // then k to the end token, or to q with loop. A byte should have one successor only, so a text
  // must not repeat a letter, and the two texts must not share one; "quick" and "bond" keep to
  // this.
  const auto spell = [&](int32_t from, const std::string& text) {
    // A negative id means the piece was renamed away, so there is nothing to link from.
    if (from < 0) return;
    if (eos_first || text.empty()) {
      out.emplace_back(from, eos());
      return;
    }
    const std::vector<int32_t> ids = bytes_of(text);
    out.emplace_back(from, ids.front());
    for (size_t i = 0; i + 1 < ids.size(); ++i) out.emplace_back(ids[i], ids[i + 1]);
    out.emplace_back(ids.back(), loop ? ids.front() : eos());
  };
  spell(id_of("[TRANSCRIBE]"), transcript);
  spell(id_of("[/INST]"), answer);
  return out;
}

void VoxtralFixture::fill(GgufBuilder& b) const {
  const FixtureKeys keys(b, {.omit = omit, .u32 = &u32_override, .as_i32 = &as_i32,
                             .str = &str_override, .f32 = &f32_override});
  for (const auto& [key, value] : bool_override) b.boolean(key, value);
  b.arch("voxtral");
  const std::string e = "stt.voxtral.encoder.";
  keys.u32(e + "n_layers", enc_layers);
  keys.u32(e + "d_model", d_model);
  keys.u32(e + "n_heads", enc_heads);
  // Zero heads must not divide by zero while the file is being written.
  keys.u32(e + "head_dim", enc_heads > 0 ? d_model / enc_heads : 0);
  keys.u32(e + "ffn_dim", enc_ffn);
  keys.u32(e + "num_mel_bins", mel_bins);
  keys.u32(e + "max_source_positions", max_source);
  keys.str(e + "activation", "gelu");
  keys.u32("stt.voxtral.projector.downsample_factor", downsample);
  // Derived from the two fields, 16 * 4 = 64, so changing either one still gives a file that
  // loads.
  keys.u32("stt.voxtral.projector.input_dim", static_cast<uint32_t>(d_model * downsample));
  keys.str("stt.voxtral.projector.hidden_act", "gelu");
  const std::string d = "stt.voxtral.decoder.";
  const LmShape shape{dec_layers, hidden, intermediate, heads, kv_heads, head_dim};
  lm_shape_keys(keys, d, shape);
  keys.str(d + "hidden_act", "silu");
  keys.f32(d + "rms_norm_eps", rms_eps);
  keys.f32(d + "rope_theta", 1000000.0f);
  keys.u32(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
  keys.u32(d + "vocab_size", static_cast<uint32_t>(vocab));
  keys.u32("stt.voxtral.audio_token_id", static_cast<uint32_t>(audio_id()));
  mel_frontend_keys(keys, mel_bins, 400, hop, "per_utterance");
  // Written only when a test overrides it; "reflect" is just the value passed in to be replaced.
  if (str_override.count("stt.frontend.pad_mode") != 0) keys.str("stt.frontend.pad_mode", "reflect");
  plain_mel_keys(keys);
  // With the defaults this is 2 * 48 * 160 = 15360 samples, and the next key says 96 frames, which
  // is the same window in hops of 160.
  keys.u32("stt.frontend.n_samples", static_cast<uint32_t>(window_samples()));
  keys.u32("stt.frontend.nb_max_frames", static_cast<uint32_t>(2 * max_source));

  const std::vector<std::string> p = pieces();
  std::vector<int32_t> types(p.size(), kNormal);
  for (size_t i = 256; i < 256 + std::size(kSpecials); ++i) types[i] = kControl;
  byte_bpe_keys(b, p, types);
  keys.u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(bos()));
  keys.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));

  FixtureTensors t(b, seed, omit, &type_of);
  const ggml_type W = matrix_type;
  const int64_t dm = d_model;
  const auto k = fan_in_scale;
  t.random("enc.conv.0.weight", GGML_TYPE_F32, {3, mel_bins, dm}, k(3 * mel_bins));
  t.random("enc.conv.0.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t.random("enc.conv.1.weight", GGML_TYPE_F32, {3, dm, dm}, k(3 * dm));
  t.random("enc.conv.1.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t.random("enc.pos_emb.weight", GGML_TYPE_F32, {dm, max_source}, 0.5f);
  t.ones("enc.ln_post.weight", {dm}, successor);
  t.random("enc.ln_post.bias", GGML_TYPE_F32, {dm}, 0.1f);
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string p0 = "enc.blocks." + std::to_string(l) + ".";
    t.ones(p0 + "norm_attn.weight", {dm}, successor);
    t.random(p0 + "norm_attn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t.random(p0 + "attn.q.weight", W, {dm, dm}, k(dm));
    t.random(p0 + "attn.q.bias", GGML_TYPE_F32, {dm}, 0.1f);
    // The key projection has no bias tensor, unlike q, v and out.
    t.random(p0 + "attn.k.weight", W, {dm, dm}, k(dm));
    t.random(p0 + "attn.v.weight", W, {dm, dm}, k(dm));
    t.random(p0 + "attn.v.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t.random(p0 + "attn.out.weight", W, {dm, dm}, k(dm));
    t.random(p0 + "attn.out.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t.ones(p0 + "norm_ffn.weight", {dm}, successor);
    t.random(p0 + "norm_ffn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t.random(p0 + "ffn.fc1.weight", W, {dm, enc_ffn}, k(dm));
    t.random(p0 + "ffn.fc1.bias", GGML_TYPE_F32, {enc_ffn}, 0.1f);
    t.random(p0 + "ffn.fc2.weight", W, {enc_ffn, dm}, k(enc_ffn));
    t.random(p0 + "ffn.fc2.bias", GGML_TYPE_F32, {dm}, 0.1f);
  }
  const int64_t h = hidden;
  t.random("proj.linear_1.weight", W, {dm * downsample, h}, k(dm * downsample));
  t.random("proj.linear_2.weight", W, {h, h}, k(h));

  // Unit-RMS embedding rows; the successor head's row of y sums the rows of
  // every x leading to y, so argmax(head . rmsnorm(e_x)) is x's successor.
  const std::vector<float> emb = rms_rows(seed * 31 + 1, h, vocab, successor ? 1.0f : 0.5f);
  t.put("dec.token_embd.weight", W, {h, vocab}, TensorValues::of(emb));
  if (omit.count("dec.output.weight") == 0) {
    std::vector<float> out(static_cast<size_t>(h * vocab), 0.0f);
    if (successor) {
      for (const auto& [from, to] : links()) {
        // The first dimension is contiguous, so a token's row starts at id * h. Adding instead of
        // assigning lets several tokens lead to the same one, as the last letters of both texts do
        // with the end token.
        for (int64_t i = 0; i < h; ++i) out[static_cast<size_t>(to * h + i)] += emb[static_cast<size_t>(from * h + i)];
      }
    } else {
      out = random_values(seed * 77 + 3, out.size(), 0.5f);
      // A zero row gives the end token a score of exactly 0, so it can win only when no other
      // token scores above zero.
      if (avoid_eos) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(eos() * h), h, 0.0f);
    }
    t.put("dec.output.weight", W, {h, vocab}, TensorValues::of(out));
  }
  // Zeroed layers add nothing to the residual stream, so the head sees the embedding of the last
  // token and no trace of the earlier ones.
  const LmLayerOptions layer{.gain = dec_gain, .zero = successor, .exact_norms = successor};
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string p0 = "dec.blocks." + std::to_string(l) + ".";
    lm_attention_tensors(t, p0, W, shape, layer);
    lm_ffn_tensors(t, p0, W, shape, layer);
  }
  t.ones("dec.output_norm.weight", {h}, successor);
}

bool VoxtralFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace orlay_testing
