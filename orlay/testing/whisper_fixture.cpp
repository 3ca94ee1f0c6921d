/*
 * Builds one synthetic Whisper model in two file formats. fill() puts the keys, the tokenizer and
 * seeded random weights into a GgufBuilder; legacy_bytes() reads the weights back from such a
 * builder by their GGUF names and writes them in the older ggml layout, so the builder has to be
 * filled first. Both vocabularies come from the rank files in the shared data folder: the GGUF
 * side gets byte-mapped text pieces with merges rebuilt from the ranks, the legacy side the raw
 * token bytes.
 */
#include "testing/whisper_fixture.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <unordered_map>

#include "arch/whisper/legacy_file.h"
#include "runtime/base64.h"

namespace orlay_testing {

std::filesystem::path shared_data_dir() {
  // The environment variable wins over the path compiled in as the macro of the same name; set but
  // empty counts as unset.
  const char* env = std::getenv("QL_SHARED_DATA_DIR");
  return std::filesystem::path(env != nullptr && *env != '\0' ? env : QL_SHARED_DATA_DIR);
}

namespace {

// GPT-2's byte-to-text mapping: printable bytes stand for themselves, the rest
// take code points from 256 up.
std::string byte_mapped(const std::vector<uint8_t>& bytes) {
  // Built once, on the first call; later calls only read it.
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      // 68 bytes fail this test (0-32, 127-160 and 173), so the substitutes run from 256 to 323. A
      // space, byte 32, is the 33rd of them and becomes code point 288.
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      const int cp = printable ? b : next++;
      std::string s;
      if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
      } else {
        // Two UTF-8 bytes are enough because no code point here exceeds 323. For 288 they are 0xC0
        // | 4 = 0xC4 and 0x80 | 32 = 0xA0.
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
      t[static_cast<size_t>(b)] = s;
    }
    return t;
  }();
  std::string out;
  for (uint8_t b : bytes) out += table[b];
  return out;
}

// A UTF-8 text split into its code points.
std::vector<std::string> code_points(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, so the text must be well-formed UTF-8, as
    // byte_mapped() produces.
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// Recovers the merge list that a rank file leaves out. Each piece of rank r is split into code
// points and joined again using only pairs ranked below r; the two parts left at the end are the
// merge that makes the piece. Merges come out in rank order, which is their priority in BPE.
std::vector<std::string> merges_from_ranks(const std::vector<std::string>& pieces, int32_t n_ranks) {
  std::unordered_map<std::string, int32_t> rank;
  for (int32_t i = 0; i < n_ranks && static_cast<size_t>(i) < pieces.size(); ++i) {
    // Empty pieces get no rank, and emplace keeps the lowest rank if a piece occurs twice.
    if (!pieces[static_cast<size_t>(i)].empty()) rank.emplace(pieces[static_cast<size_t>(i)], i);
  }
  std::vector<std::string> merges;
  for (int32_t r = 0; r < n_ranks && static_cast<size_t>(r) < pieces.size(); ++r) {
    std::vector<std::string> parts = code_points(pieces[static_cast<size_t>(r)]);
    // A single code point is a starting symbol, not the result of a merge.
    if (parts.size() < 2) continue;
    while (parts.size() > 2) {
      int32_t best = -1;
      size_t at = 0;
      for (size_t j = 0; j + 1 < parts.size(); ++j) {
        const auto it = rank.find(parts[j] + parts[j + 1]);
        // The lowest rank wins, as in BPE itself, and the strict comparison keeps the leftmost
        // pair on a tie. Pairs ranked r or above are ignored because they would not exist yet when
        // this piece is formed.
        if (it != rank.end() && it->second < r && (best < 0 || it->second < best)) {
          best = it->second;
          at = j;
        }
      }
      // No known pair is left to join, so a piece still in three or more parts adds no merge.
      if (best < 0) break;
      // With "ab" at rank 3 and "abc" at rank 4, the parts a, b, c become ab, c, and the merge
      // recorded is "ab c".
      parts[at] += parts[at + 1];
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    // A space can separate the halves because byte_mapped() never emits one: it turns the space
    // byte into code point 288.
    if (parts.size() == 2) merges.push_back(parts[0] + " " + parts[1]);
  }
  return merges;
}

// The rank file's token bytes in rank order; empty when it cannot be read.
static std::vector<std::string> rank_tokens(bool multilingual) {
  std::ifstream in(shared_data_dir() / "whisper" / (multilingual ? "multilingual.tiktoken" : "gpt2.tiktoken"));
  std::vector<std::string> tokens;
  std::string b64;
  size_t rank = 0;
  while (in >> b64 >> rank) {
    // Ranks must run 0, 1, 2 and so on without gaps, since a token's position in the vector is its
    // id.
    if (rank != tokens.size()) return {};
    if (b64 == "=") {
      // The empty token still takes its slot, or the check above would reject the next rank.
      tokens.emplace_back();
      continue;
    }
    const auto decoded = ql::rt::base64_decode(b64);
    if (!decoded.ok()) return {};
    // The bytes stay unmapped here, unlike in gguf_pieces(), because the legacy file stores them
    // raw.
    tokens.emplace_back(decoded.bytes.begin(), decoded.bytes.end());
  }
  return tokens;
}

std::vector<std::string> WhisperFixture::gguf_pieces() const {
  const char* file = multilingual() ? "multilingual.tiktoken" : "gpt2.tiktoken";
  std::ifstream in(shared_data_dir() / "whisper" / file);
  if (!in) return {};
  // One slot for each id; the special ids written below index it directly, so n_vocab must be
  // large enough to cover them all.
  std::vector<std::string> pieces(static_cast<size_t>(n_vocab));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string b64;
    int64_t rank = -1;
    // One malformed line or out-of-range rank rejects the whole file. Ranks may come in any order
    // here, as each piece is stored by its rank.
    if (!(fields >> b64 >> rank) || rank < 0 || rank >= n_vocab) return {};
    // The multilingual file holds one empty token, written as "=".
    if (b64 == "=") continue;
    const auto decoded = ql::rt::base64_decode(b64);
    if (!decoded.ok()) return {};
    pieces[static_cast<size_t>(rank)] = byte_mapped(decoded.bytes);
  }
  // The special pieces are written after the ranked ones, so they win wherever an id is shared.
  pieces[static_cast<size_t>(eot())] = "<|endoftext|>";
  pieces[static_cast<size_t>(sot())] = "<|startoftranscript|>";
  if (multilingual()) {
    // Language ids start at 50259 and the loop stops after 100 of them, at 50358 at the latest.
    for (int32_t i = 0; i < language_count() && i < 100; ++i) {
      pieces[static_cast<size_t>(50259 + i)] = "<|" + orlay::whisper::whisper_language_codes()[static_cast<size_t>(i)] + "|>";
    }
    pieces[static_cast<size_t>(translate())] = "<|translate|>";
    pieces[static_cast<size_t>(transcribe())] = "<|transcribe|>";
  }
  pieces[static_cast<size_t>(prev_sot())] = "<|startofprev|>";
  pieces[static_cast<size_t>(no_speech())] = "<|nospeech|>";
  pieces[static_cast<size_t>(no_timestamps())] = "<|notimestamps|>";
  // 1501 timestamps in steps of 0.02 s, from <|0.00|> to <|30.00|>, follow directly after the
  // no-timestamps id. The last one sits at no_timestamps() + 1501, which has to stay below
  // n_vocab.
  for (int32_t i = 0; i <= 1500; ++i) {
    char text[16];
    std::snprintf(text, sizeof(text), "<|%.2f|>", i * 0.02);
    pieces[static_cast<size_t>(no_timestamps() + 1 + i)] = text;
  }
  for (size_t id = 0; id < pieces.size(); ++id) {
    // Ids that nothing has named get a placeholder carrying the id, so no two placeholders are
    // equal.
    if (pieces[id].empty()) pieces[id] = "<|unused_" + std::to_string(id) + "|>";
  }
  return pieces;
}

void WhisperFixture::add_tokenizer(GgufBuilder& b) const {
  // Pieces and merges of one vocabulary size, made once per process.
  struct Vocabulary {
    std::vector<std::string> pieces;
    std::vector<std::string> merges;
  };
  // Shared by all fixtures in the process and keyed by n_vocab alone, so fixtures of the same size
  // get the same pieces and merges.
  static std::mutex lock;
  static std::map<int32_t, Vocabulary> made;
  const Vocabulary* v = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock);
    auto it = made.find(n_vocab);
    if (it == made.end()) {
      Vocabulary fresh;
      fresh.pieces = gguf_pieces();
      // Only ids below eot() come from ranks; the special pieces from there on must not yield
      // merges.
      fresh.merges = merges_from_ranks(fresh.pieces, eot());
      it = made.emplace(n_vocab, std::move(fresh)).first;
    }
    // Using the pointer after the lock is released works because std::map never moves its nodes
    // and an entry is not changed once inserted.
    v = &it->second;
  }
  b.str("tokenizer.ggml.model", "gpt2");
  b.str("tokenizer.ggml.pre", "gpt2");
  b.str_array("tokenizer.ggml.tokens", v->pieces);
  b.str_array("tokenizer.ggml.merges", v->merges);
  b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eot()));
  // GPT-2 has a single <|endoftext|> token that serves as both beginning and end.
  b.u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(eot()));
}

void WhisperFixture::fill(GgufBuilder& b) const {
  b.arch("whisper", multilingual() ? "whisper-tiny" : "whisper-tiny.en");
  const auto u = [&](const std::string& key, int32_t v) { b.u32(key, static_cast<uint32_t>(v)); };
  u("stt.whisper.encoder.n_layers", enc_layers);
  u("stt.whisper.encoder.d_model", d_model);
  u("stt.whisper.encoder.n_heads", n_heads);
  u("stt.whisper.encoder.ffn_dim", ffn_dim);
  u("stt.whisper.encoder.num_mel_bins", n_mels);
  u("stt.whisper.encoder.max_source_positions", n_audio_ctx);
  b.str("stt.whisper.encoder.activation", "gelu");
  u("stt.whisper.decoder.n_layers", dec_layers);
  u("stt.whisper.decoder.d_model", d_model);
  u("stt.whisper.decoder.n_heads", n_heads);
  u("stt.whisper.decoder.ffn_dim", ffn_dim);
  u("stt.whisper.decoder.max_target_positions", n_text_ctx);
  u("stt.whisper.decoder.vocab_size", n_vocab);
  b.str("stt.whisper.decoder.activation", "gelu");
  u("stt.whisper.decoder_start_token_id", sot());
  u("stt.whisper.no_timestamps_token_id", no_timestamps());
  u("stt.whisper.prev_sot_token_id", prev_sot());
  // An English-only model has no task tokens, so these keys are left out rather than set to a
  // dummy id.
  if (multilingual()) {
    u("stt.whisper.transcribe_token_id", transcribe());
    u("stt.whisper.translate_token_id", translate());
  }
  b.i32_array("stt.whisper.suppress_tokens", {1, 2, 7});
  b.i32_array("stt.whisper.begin_suppress_tokens", {220, eot()});
  b.str("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", n_mels);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", n_fft);
  // The window is as long as the FFT, which matches the n_fft values of the frontend.window tensor
  // below.
  u("stt.frontend.win_length", n_fft);
  u("stt.frontend.hop_length", hop);
  b.str("stt.frontend.window", "hann");
  b.str("stt.frontend.normalize", "whisper_logmel");
  b.boolean("stt.capability.lang_detect", multilingual());
  b.boolean("stt.capability.translate", multilingual());
  std::vector<std::string> languages = {"en"};
  if (multilingual()) {
    // Takes the same leading codes that gguf_pieces() names; language_count() must not exceed the
    // length of the code list.
    languages.assign(orlay::whisper::whisper_language_codes().begin(), orlay::whisper::whisper_language_codes().begin() + language_count());
  }
  b.str_array("general.languages", languages);

  add_tokenizer(b);

  uint64_t seed_n = seed;
  const auto t = [&](const std::string& name, std::vector<int64_t> ne) {
    // The seed advances before the omit check, so leaving out one tensor does not change the
    // values of the others: with seed 5 and the second tensor omitted, the third still draws from
    // 7.
    const uint64_t tensor_seed = seed_n++;
    if (omit.count(name) != 0) return;
    const auto type = type_of.find(name);
    TensorValues values = TensorValues::random(tensor_seed);
    // Scaling applies to tensors of two or more dimensions, convolutions and embeddings included;
    // biases and norm weights keep their plain draws.
    if (matrix_scale != 1.0f && ne.size() >= 2) {
      // The builder asks for the values in order: the same draws, scaled.
      values = TensorValues::by_index(
          [rng = std::mt19937_64(tensor_seed), dist = std::uniform_real_distribution<float>(-1.0f, 1.0f),
           scale = matrix_scale](int64_t) mutable { return scale * dist(rng); });
    }
    b.tensor(name, type == type_of.end() ? GGML_TYPE_F32 : type->second, ne, values);
  };
  const int64_t d = d_model;
  // The bins of a one-sided spectrum: an n_fft of 400 gives 201.
  const int64_t bins = n_fft / 2 + 1;
  // The filter bank and the window bypass t(), so they use up no seed and ignore type_of. Without
  // mel_filters the bank is a repeating ramp from 0 to 0.006.
  if (omit.count("frontend.mel_filterbank") == 0) {
    b.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {bins, n_mels},
             mel_filters.empty()
                 ? TensorValues::by_index([](int64_t i) { return static_cast<float>(i % 7) * 0.001f; })
                 : TensorValues::of(mel_filters));
  }
  if (omit.count("frontend.window") == 0) {
    b.tensor("frontend.window", GGML_TYPE_F32, {n_fft},
             TensorValues::by_index([this](int64_t i) {
               // A periodic Hann window: dividing by n_fft rather than n_fft - 1 puts the peak of
               // 1 at n_fft / 2 and leaves the last value just above 0.
               return static_cast<float>((1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n_fft)) / 2.0);
             }));
  }
  // Extents are in ggml order, fastest-varying first: kernel width, input channels, output
  // channels.
  t("enc.conv.0.weight", {3, n_mels, d});
  t("enc.conv.0.bias", {d});
  t("enc.conv.1.weight", {3, d, d});
  t("enc.conv.1.bias", {d});
  t("enc.pos_emb.weight", {d, n_audio_ctx});
  t("enc.final_norm.weight", {d});
  t("enc.final_norm.bias", {d});
  for (int32_t i = 0; i < enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    // There is no attn.k.bias, as Whisper's key projection has none.
    for (const char* n : {"norm_attn.weight", "norm_attn.bias", "attn.q.bias", "attn.v.bias", "attn.out.bias",
                          "norm_ffn.weight", "norm_ffn.bias", "ffn.fc2.bias"}) {
      t(p + n, {d});
    }
    for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"}) t(p + n, {d, d});
    t(p + "ffn.fc1.weight", {d, ffn_dim});
    t(p + "ffn.fc1.bias", {ffn_dim});
    t(p + "ffn.fc2.weight", {ffn_dim, d});
  }
  // No separate output matrix follows, since Whisper reuses the token embedding to produce its
  // logits.
  t("dec.token_embd.weight", {d, n_vocab});
  t("dec.pos_emb.weight", {d, n_text_ctx});
  t("dec.final_norm.weight", {d});
  t("dec.final_norm.bias", {d});
  for (int32_t i = 0; i < dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    // Each decoder block has two attention parts, self and cross, and neither has a key bias.
    for (const char* n : {"norm_self.weight", "norm_self.bias", "self_attn.q.bias", "self_attn.v.bias",
                          "self_attn.out.bias", "norm_cross.weight", "norm_cross.bias", "cross_attn.q.bias",
                          "cross_attn.v.bias", "cross_attn.out.bias", "norm_ffn.weight", "norm_ffn.bias",
                          "ffn.fc2.bias"}) {
      t(p + n, {d});
    }
    for (const char* n : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.out.weight",
                          "cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight",
                          "cross_attn.out.weight"}) {
      t(p + n, {d, d});
    }
    t(p + "ffn.fc1.weight", {d, ffn_dim});
    t(p + "ffn.fc1.bias", {ffn_dim});
    t(p + "ffn.fc2.weight", {ffn_dim, d});
  }
}

// `values` in the type of code `code`, rows of `row` values; zeros where
// ggml has no conversion (Q8_K) and nothing for a code ggml does not know.
static std::vector<uint8_t> encoded(const std::vector<float>& values, int32_t code, int64_t row) {
  const auto n = static_cast<int64_t>(values.size());
  // The range check has to come first because ggml_blck_size() indexes a table by type. A block
  // size of 0 marks a code that ggml no longer supports.
  if (code < 0 || code >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(code)) == 0) return {};
  const auto type = static_cast<ggml_type>(code);
  // Sized in whole blocks and zero-filled, which is what remains when no branch below converts. 64
  // values in Q8_0 take 2 blocks of 34 bytes, 68 in all.
  std::vector<uint8_t> out(static_cast<size_t>(n / ggml_blck_size(type)) * ggml_type_size(type));
  if (type == GGML_TYPE_F32) {
    std::memcpy(out.data(), values.data(), out.size());
  } else if (type == GGML_TYPE_F16) {
    ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(out.data()), n);
  } else if (type == GGML_TYPE_BF16) {
    ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(out.data()), n);
  } else if (type != GGML_TYPE_Q8_K && type != GGML_TYPE_Q8_1 && row > 0 && row % ggml_blck_size(type) == 0 &&
             n % row == 0) {
    // Quantising works on whole rows, so a row must be a multiple of the block size and the rows
    // must add up to n; otherwise the zeros stay. Q8_1 is left as zeros too, like Q8_K.
    ggml_quantize_chunk(type, values.data(), out.data(), 0, n / row, row, nullptr);
  }
  return out;
}

std::vector<uint8_t> WhisperFixture::legacy_bytes(const GgufBuilder& b, const std::string& extra) const {
  std::vector<std::string> tokens = rank_tokens(multilingual());
  if (tokens.empty()) return {};
  // The edit runs before anything is written, so the token count and lengths below reflect it.
  if (legacy_vocab_edit) legacy_vocab_edit(tokens);
  ByteWriter w;
  w.u32(orlay::whisper::kLegacyMagic);
  // d_model and n_heads appear twice, once for the encoder and once for the decoder, which share
  // them in this fixture. A reader takes these integers by position, so their order is fixed.
  for (int32_t v : {n_vocab, n_audio_ctx, d_model, n_heads, enc_layers, n_text_ctx, d_model, n_heads, dec_layers,
                    n_mels, 0}) {
    w.i32(v);
  }
  // The 201 is fixed while the number of floats that follow comes from the builder's tensor, so
  // the two agree only when n_fft is 400.
  w.i32(n_mels).i32(201);
  for (float v : b.values_of("frontend.mel_filterbank")) w.f32(v);
  // Counts the ranked tokens, not n_vocab; the special tokens are not stored in this file.
  w.i32(static_cast<int32_t>(tokens.size()));
  for (const std::string& t : tokens) w.u32(static_cast<uint32_t>(t.size())).text(t);
  const auto tensor = [&](const std::string& file_name, const std::string& name, std::vector<int64_t> ne) {
    if (omit.count(name) != 0) return;
    int32_t code = 0;
    if (const auto t = type_of.find(name); t != type_of.end()) code = static_cast<int32_t>(t->second);
    // legacy_type_code overrides type_of and may hold a number that is no ggml type; encoded()
    // then returns nothing, and the header stands without data. The default 0 is F32.
    if (const auto c = legacy_type_code.find(name); c != legacy_type_code.end()) code = c->second;
    w.i32(static_cast<int32_t>(ne.size())).i32(static_cast<int32_t>(file_name.size())).i32(code);
    for (int64_t e : ne) w.i32(static_cast<int32_t>(e));
    w.text(file_name);
    // ne[0] is the row length that encoded() quantises by.
    w.bytes(encoded(b.values_of(name), code, ne[0]));
  };
  const int64_t d = d_model;
  tensor("encoder.positional_embedding", "enc.pos_emb.weight", {d, n_audio_ctx});
  tensor("encoder.conv1.weight", "enc.conv.0.weight", {3, n_mels, d});
  // The convolution biases are {1, d} here but {d} in the GGUF: the same d values in the same
  // order under another shape.
  tensor("encoder.conv1.bias", "enc.conv.0.bias", {1, d});
  tensor("encoder.conv2.weight", "enc.conv.1.weight", {3, d, d});
  tensor("encoder.conv2.bias", "enc.conv.1.bias", {1, d});
  tensor("encoder.ln_post.weight", "enc.final_norm.weight", {d});
  tensor("encoder.ln_post.bias", "enc.final_norm.bias", {d});
  tensor("decoder.positional_embedding", "dec.pos_emb.weight", {d, n_text_ctx});
  tensor("decoder.token_embedding.weight", "dec.token_embd.weight", {d, n_vocab});
  tensor("decoder.ln.weight", "dec.final_norm.weight", {d});
  tensor("decoder.ln.bias", "dec.final_norm.bias", {d});
  // Suffix pairs, legacy name first and GGUF name second, shared by encoder self-attention and
  // both decoder attentions.
  const std::vector<std::pair<std::string, std::string>> attn = {
      {"query.weight", "q.weight"}, {"query.bias", "q.bias"}, {"key.weight", "k.weight"},
      {"value.weight", "v.weight"}, {"value.bias", "v.bias"}, {"out.weight", "out.weight"},
      {"out.bias", "out.bias"}};
  const auto mlp = [&](const std::string& f, const std::string& c) {
    // The legacy names jump from mlp.0 to mlp.2 because the activation between them has no
    // weights.
    tensor(f + "mlp_ln.weight", c + "norm_ffn.weight", {d});
    tensor(f + "mlp_ln.bias", c + "norm_ffn.bias", {d});
    tensor(f + "mlp.0.weight", c + "ffn.fc1.weight", {d, ffn_dim});
    tensor(f + "mlp.0.bias", c + "ffn.fc1.bias", {ffn_dim});
    tensor(f + "mlp.2.weight", c + "ffn.fc2.weight", {ffn_dim, d});
    tensor(f + "mlp.2.bias", c + "ffn.fc2.bias", {d});
  };
  for (int32_t i = 0; i < enc_layers; ++i) {
    const std::string f = "encoder.blocks." + std::to_string(i) + ".";
    const std::string c = "enc.blocks." + std::to_string(i) + ".";
    tensor(f + "attn_ln.weight", c + "norm_attn.weight", {d});
    tensor(f + "attn_ln.bias", c + "norm_attn.bias", {d});
    for (const auto& [fs, cs] : attn) {
      // The suffix decides the shape: weights are square d x d matrices, biases vectors of d.
      tensor(f + "attn." + fs, c + "attn." + cs, cs.find("weight") != std::string::npos ? std::vector<int64_t>{d, d}
                                                                                          : std::vector<int64_t>{d});
    }
    mlp(f, c);
  }
  for (int32_t i = 0; i < dec_layers; ++i) {
    const std::string f = "decoder.blocks." + std::to_string(i) + ".";
    const std::string c = "dec.blocks." + std::to_string(i) + ".";
    // The legacy file uses attn_ln in both stacks, while the GGUF name is norm_self here and
    // norm_attn in the encoder.
    tensor(f + "attn_ln.weight", c + "norm_self.weight", {d});
    tensor(f + "attn_ln.bias", c + "norm_self.bias", {d});
    for (const auto& [fs, cs] : attn) {
      tensor(f + "attn." + fs, c + "self_attn." + cs,
             cs.find("weight") != std::string::npos ? std::vector<int64_t>{d, d} : std::vector<int64_t>{d});
    }
    tensor(f + "cross_attn_ln.weight", c + "norm_cross.weight", {d});
    tensor(f + "cross_attn_ln.bias", c + "norm_cross.bias", {d});
    for (const auto& [fs, cs] : attn) {
      tensor(f + "cross_attn." + fs, c + "cross_attn." + cs,
             cs.find("weight") != std::string::npos ? std::vector<int64_t>{d, d} : std::vector<int64_t>{d});
    }
    mlp(f, c);
  }
  if (!extra.empty()) {
    // Appends a one-dimensional F32 tensor of four values, with the header fields in the same
    // order as in tensor(). For the name "foo" that is 16 bytes of header, 3 of name and 16 of
    // data.
    w.i32(1).i32(static_cast<int32_t>(extra.size())).i32(0).i32(4).text(extra);
    for (int i = 0; i < 4; ++i) w.f32(0.5f);
  }
  return w.data();
}

}  // namespace orlay_testing
