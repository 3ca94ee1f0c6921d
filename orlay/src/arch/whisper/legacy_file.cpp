// The older single-file whisper format, read in two passes: the header pass
// records where each payload lies; the payload pass reads them into the
// weights buffer.
#include "arch/whisper/legacy_file.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <utility>

#include "core/log.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::whisper {

namespace {

// The prefix of the error messages from both the header pass and the load checks; the payload pass
// takes its own prefix as a parameter instead.
constexpr const char* kBinWho = "whisper-bin";
// Frequency bins per mel filter row: 400 / 2 + 1 = 201 for the FFT length of 400 that
// legacy_hparams sets. The two numbers have to change together.
constexpr int32_t kMelColumns = 201;

// Closes the file on each early return of the readers below. unique_ptr does not run its deleter
// on a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Builds the value byte by byte, lowest byte first, so the result does not depend on the host's
// byte order: the bytes 2C 01 00 00 give 300. On a short read it returns false and leaves `out` as
// it was.
bool read_i32(std::FILE* f, int32_t& out) {
  unsigned char b[4];
  if (std::fread(b, 1, 4, f) != 4) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                             static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  return true;
}

// The separate declaration carries the printf attribute, which lets the compiler check each call's
// arguments against its format string.
orlay_status bin_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs the message and returns the load error in one expression, so a caller can write `return
// bin_fail(...)`. Failures that need another status must log for themselves.
orlay_status bin_fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  engine_log_v(ORLAY_LOG_ERROR, format, args);
  va_end(args);
  return ORLAY_ERR_GGUF_LOAD;
}

// Gate for the type number of a tensor record. It runs before the number is cast to ggml_type and
// handed to ggml's size functions. The accepted set has holes (4, 5 and 9 are refused), so a plain
// range test cannot replace it.
bool accepted_type(int32_t t) {
  switch (t) {
    case 0: case 1: case 2: case 3: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 14: case 15:
    case 30:
      return true;
    default:
      return false;
  }
}

// Name in the file, name in the model, and whether to flatten. Each entry is required, since
// take_legacy_tensor fails on an absent one. Only the two convolution biases are flattened to one
// dimension.
const std::vector<LegacyTensorName>& legacy_tensor_names() {
  static const std::vector<LegacyTensorName> names = {
      {"encoder.positional_embedding", "enc.pos_emb.weight", false},
      {"encoder.conv1.weight", "enc.conv.0.weight", false},
      {"encoder.conv1.bias", "enc.conv.0.bias", true},
      {"encoder.conv2.weight", "enc.conv.1.weight", false},
      {"encoder.conv2.bias", "enc.conv.1.bias", true},
      {"encoder.ln_post.weight", "enc.final_norm.weight", false},
      {"encoder.ln_post.bias", "enc.final_norm.bias", false},
      {"decoder.positional_embedding", "dec.pos_emb.weight", false},
      {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
      {"decoder.ln.weight", "dec.final_norm.weight", false},
      {"decoder.ln.bias", "dec.final_norm.bias", false},
  };
  return names;
}

// Suffixes after "encoder.blocks.N." in the file and "enc.blocks.N." in the model. There are 15
// pairs, the key projection having a weight but no bias; load_legacy_bin uses the same 15 per
// layer when it sizes the tensor context.
const std::vector<std::pair<const char*, const char*>>& legacy_encoder_block_names() {
  static const std::vector<std::pair<const char*, const char*>> names = {
      {"attn_ln.weight", "norm_attn.weight"}, {"attn_ln.bias", "norm_attn.bias"},
      {"attn.query.weight", "attn.q.weight"}, {"attn.query.bias", "attn.q.bias"},
      {"attn.key.weight", "attn.k.weight"},   {"attn.value.weight", "attn.v.weight"},
      {"attn.value.bias", "attn.v.bias"},     {"attn.out.weight", "attn.out.weight"},
      {"attn.out.bias", "attn.out.bias"},     {"mlp_ln.weight", "norm_ffn.weight"},
      {"mlp_ln.bias", "norm_ffn.bias"},       {"mlp.0.weight", "ffn.fc1.weight"},
      {"mlp.0.bias", "ffn.fc1.bias"},         {"mlp.2.weight", "ffn.fc2.weight"},
      {"mlp.2.bias", "ffn.fc2.bias"},
  };
  return names;
}

// The decoder's counterpart, with 24 pairs per layer: nine for self-attention, nine for
// cross-attention and six for the feed-forward part, norms included. The context size in
// load_legacy_bin counts on this 24.
const std::vector<std::pair<const char*, const char*>>& legacy_decoder_block_names() {
  static const std::vector<std::pair<const char*, const char*>> names = {
      {"attn_ln.weight", "norm_self.weight"},
      {"attn_ln.bias", "norm_self.bias"},
      {"attn.query.weight", "self_attn.q.weight"},
      {"attn.query.bias", "self_attn.q.bias"},
      {"attn.key.weight", "self_attn.k.weight"},
      {"attn.value.weight", "self_attn.v.weight"},
      {"attn.value.bias", "self_attn.v.bias"},
      {"attn.out.weight", "self_attn.out.weight"},
      {"attn.out.bias", "self_attn.out.bias"},
      {"cross_attn_ln.weight", "norm_cross.weight"},
      {"cross_attn_ln.bias", "norm_cross.bias"},
      {"cross_attn.query.weight", "cross_attn.q.weight"},
      {"cross_attn.query.bias", "cross_attn.q.bias"},
      {"cross_attn.key.weight", "cross_attn.k.weight"},
      {"cross_attn.value.weight", "cross_attn.v.weight"},
      {"cross_attn.value.bias", "cross_attn.v.bias"},
      {"cross_attn.out.weight", "cross_attn.out.weight"},
      {"cross_attn.out.bias", "cross_attn.out.bias"},
      {"mlp_ln.weight", "norm_ffn.weight"},
      {"mlp_ln.bias", "norm_ffn.bias"},
      {"mlp.0.weight", "ffn.fc1.weight"},
      {"mlp.0.bias", "ffn.fc1.bias"},
      {"mlp.2.weight", "ffn.fc2.weight"},
      {"mlp.2.bias", "ffn.fc2.bias"},
  };
  return names;
}

// Token ids for the 51864-entry vocabulary. They are tied to that vocabulary's numbering and
// cannot be swapped with the multilingual list below. The special tokens are not listed here;
// legacy_hparams appends them.
const std::vector<int32_t> kSuppressEn = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,
    930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,
    3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709,
    11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007,
    30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// The same kind of list for vocabularies of 51865 entries and more, also without the special
// tokens.
const std::vector<int32_t> kSuppressMulti = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254};

}  // namespace

// The order is part of the format: the code at index i belongs to token 50259 + i, so "en" is
// 50259, "zh" 50260 and "yue", the last of the 100, 50358. Inserting or sorting entries would
// attach codes to the wrong tokens; a vocabulary with 99 languages simply stops before "yue".
const std::vector<std::string>& whisper_language_codes() {
  static const std::vector<std::string> codes = {
      "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
      "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
      "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
      "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
      "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
      "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
  return codes;
}

// The values fill LegacySpecialIds by position, so they must follow its field order. In
// multilingual vocabularies the ids after the language tokens are counted back from the end,
// because one more language shifts them up by one: the third value is 50358 for 51865 entries and
// 50359 for 51866. In each case the last value plus 1500 is n_vocab - 1, the id of the final
// timestamp.
LegacySpecialIds legacy_special_ids(int32_t n_vocab) {
  if (n_vocab < 51865) return {50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363};
  return {50257,         50258,         n_vocab - 1507, n_vocab - 1506, n_vocab - 1505,
          n_vocab - 1504, n_vocab - 1503, n_vocab - 1502, n_vocab - 1501};
}

// The header pass. The file has no section table, so the parts must be read strictly in order:
// magic, eleven sizes, mel filters, vocabulary, then tensor records up to the end of the file.
// `bin` is reset first and filled as reading goes on, so after an error it may hold a partial
// result and should not be used.
orlay_status read_legacy_bin(const char* path, LegacyWhisperBin& bin) {
  bin = LegacyWhisperBin{};
  if (path == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (check_path_exists(path) != ORLAY_OK) return ORLAY_ERR_FILE_NOT_FOUND;
  bin.path = path;
  File f(std::fopen(path, "rbe"));
  if (!f) return bin_fail("%s: failed to open %s", kBinWho, path);
  uint64_t file_size = 0;
  if (std::fseek(f.get(), 0, SEEK_END) == 0) {
    const long end = std::ftell(f.get());
    if (end > 0) file_size = static_cast<uint64_t>(end);
  }
  // Measuring the size left the position at the end of the file; reading starts again from the
  // first byte.
  std::rewind(f.get());

  int32_t magic = 0;
  if (!read_i32(f.get(), magic)) return bin_fail("%s: short read on magic", kBinWho);
  if (static_cast<uint32_t>(magic) != kLegacyMagic) {
    return bin_fail("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper .bin)", kBinWho,
                    static_cast<uint32_t>(magic), kLegacyMagic);
  }
  // The array order is the order of the integers in the file. Moving an entry would still read
  // without error but put values into the wrong fields.
  int32_t* fields[] = {&bin.n_vocab,      &bin.n_audio_ctx,  &bin.n_audio_state, &bin.n_audio_head,
                       &bin.n_audio_layer, &bin.n_text_ctx,   &bin.n_text_state,  &bin.n_text_head,
                       &bin.n_text_layer,  &bin.n_mels,       &bin.weight_format};
  for (int32_t* field : fields) {
    if (!read_i32(f.get(), *field)) return bin_fail("%s: short read on hparams", kBinWho);
  }
  // Unequal widths would mismatch the cross-attention: refused with the rest
  // of the geometry.
  const bool geometry_ok =
      bin.n_audio_layer >= 1 && bin.n_audio_layer <= 64 && bin.n_text_layer >= 1 && bin.n_text_layer <= 64 &&
      (bin.n_mels == 80 || bin.n_mels == 128) && bin.n_vocab >= 51864 && bin.n_vocab <= 51866 &&
      bin.n_audio_state >= 1 && bin.n_audio_head >= 1 && bin.n_audio_state % bin.n_audio_head == 0 &&
      bin.n_text_state >= 1 && bin.n_text_head >= 1 && bin.n_text_state % bin.n_text_head == 0 &&
      bin.n_audio_ctx >= 1 && bin.n_audio_ctx <= 4096 && bin.n_text_ctx >= 1 && bin.n_text_ctx <= 4096 &&
      bin.weight_format % 1000 >= 0 && bin.weight_format % 1000 <= 30 && bin.n_audio_state == bin.n_text_state;
  // Logs by hand because this case returns ORLAY_ERR_UNSUPPORTED_ARCH, not the load error of
  // bin_fail. The head counts are tested for at least 1 before the remainders divide by them, and
  // weight_format is only range-checked here: the type of each tensor comes from its own record.
  if (!geometry_ok) {
    engine_log(ORLAY_LOG_ERROR,
               "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
               "n_vocab=%d) \xE2\x80\x94 refusing to load as Whisper",
               kBinWho, bin.n_audio_layer, bin.n_text_layer, bin.n_mels, bin.n_vocab);
    return ORLAY_ERR_UNSUPPORTED_ARCH;
  }
  // The checked range leaves three vocabulary sizes: 51864 is English-only, 51865 and 51866 are
  // multilingual.
  bin.multilingual = bin.n_vocab >= 51865;
  // 51865 - 51765 - 1 = 99 languages, and 51866 gives 100. The English-only size also yields 99,
  // but the loops that use the count run only for multilingual files.
  bin.language_count = bin.n_vocab - 51765 - (bin.multilingual ? 1 : 0);

  if (!read_i32(f.get(), bin.n_mel) || !read_i32(f.get(), bin.n_fft)) {
    return bin_fail("%s: short read on mel filter dims", kBinWho);
  }
  // The filter block repeats the mel count. A mismatch would make the filter matrix disagree with
  // the encoder's input size, so it is refused before the matrix is sized.
  if (bin.n_mel != bin.n_mels) {
    return bin_fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kBinWho, bin.n_mel, bin.n_mels);
  }
  if (bin.n_fft < 1 || bin.n_mel < 1) {
    return bin_fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", kBinWho, bin.n_mel, bin.n_fft);
  }
  // Despite its name, this field holds the number of frequency bins, not the FFT length, hence the
  // comparison with 201 rather than 400.
  if (bin.n_fft != kMelColumns) {
    return bin_fail(
        "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 \xE2\x86\x92 n_fft/2+1=201); refusing to "
        "load",
        kBinWho, bin.n_fft);
  }
  // One row of 201 floats per mel band: 80 bands make 16080 floats, 128 make 25728.
  bin.mel_filters.resize(static_cast<size_t>(bin.n_mel) * kMelColumns);
  if (std::fread(bin.mel_filters.data(), sizeof(float), bin.mel_filters.size(), f.get()) != bin.mel_filters.size()) {
    return bin_fail("%s: short read on mel filterbank (%zu floats)", kBinWho, bin.mel_filters.size());
  }

  int32_t count = 0;
  if (!read_i32(f.get(), count)) return bin_fail("%s: short read on vocab count", kBinWho);
  // Bounds the count before it sizes the reserve below. A file may list fewer tokens than n_vocab,
  // or up to 64 more.
  if (count <= 0 || count > bin.n_vocab + 64) {
    return bin_fail("%s: implausible vocab count %d (hparams n_vocab=%d)", kBinWho, count, bin.n_vocab);
  }
  bin.vocab.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    int32_t raw = 0;
    if (!read_i32(f.get(), raw)) return bin_fail("%s: short read on vocab token %d length", kBinWho, i);
    // As an unsigned number a negative length becomes very large (-1 turns into 4294967295), so
    // the single upper limit below refuses it too.
    const uint32_t length = static_cast<uint32_t>(raw);
    if (length > 1024) return bin_fail("%s: vocab token %d claims absurd length %u", kBinWho, i, length);
    // A length of zero is allowed and still appends an empty string. The position in `vocab` is
    // the token id, so skipping an entry would shift all later ids.
    std::string token(length, '\0');
    if (length > 0 && std::fread(token.data(), 1, length, f.get()) != length) {
      return bin_fail("%s: short read on vocab token %d body", kBinWho, i);
    }
    bin.vocab.push_back(std::move(token));
  }

  // No tensor count is stored, so the list ends where the file does. The first field is read by
  // hand because read_i32 cannot tell the two cases apart: zero bytes at end of file is the normal
  // end, one to three bytes is a cut-off record.
  for (;;) {
    unsigned char first[4];
    const size_t got = std::fread(first, 1, 4, f.get());
    if (got == 0 && std::feof(f.get())) break;
    if (got != 4) return bin_fail("%s: truncated tensor header (after %zu tensors)", kBinWho, bin.tensors.size());
    LegacyTensorRecord rec;
    rec.n_dims = static_cast<int32_t>(static_cast<uint32_t>(first[0]) | static_cast<uint32_t>(first[1]) << 8 |
                                      static_cast<uint32_t>(first[2]) << 16 | static_cast<uint32_t>(first[3]) << 24);
    int32_t name_len = 0;
    if (!read_i32(f.get(), name_len) || !read_i32(f.get(), rec.type)) {
      return bin_fail("%s: truncated tensor header (after %zu tensors)", kBinWho, bin.tensors.size());
    }
    if (rec.n_dims < 1 || rec.n_dims > 4) return bin_fail("%s: tensor n_dims=%d out of range", kBinWho, rec.n_dims);
    if (name_len < 1 || name_len > 256) return bin_fail("%s: tensor name_len=%d out of range", kBinWho, name_len);
    if (!accepted_type(rec.type)) return bin_fail("%s: unknown ttype %d", kBinWho, rec.type);
    // Reads only the extents the record declares. The element count below multiplies all four, so
    // it relies on the undeclared ones starting at 1 in a new record.
    for (int32_t d = 0; d < rec.n_dims; ++d) {
      int32_t ne = 0;
      if (!read_i32(f.get(), ne)) return bin_fail("%s: truncated tensor dims", kBinWho);
      if (ne < 1) return bin_fail("%s: tensor dim ne[%d]=%d non-positive", kBinWho, d, ne);
      rec.ne[d] = ne;
    }
    rec.name.resize(static_cast<size_t>(name_len));
    if (std::fread(rec.name.data(), 1, rec.name.size(), f.get()) != rec.name.size()) {
      return bin_fail("%s: truncated tensor name", kBinWho);
    }
    const auto type = static_cast<ggml_type>(rec.type);
    const int64_t block = ggml_blck_size(type);
    // Each extent is below 2^31, so the product of two fits; beyond that the
    // file's size bounds any real tensor.
    const long double elements = static_cast<long double>(rec.ne[0]) * rec.ne[1] * rec.ne[2] * rec.ne[3];
    // Whole blocks times bytes per block: with blocks of 32 elements in 18 bytes, 64 x 2 = 128
    // elements are 4 blocks, or 72 bytes. Floating point is used because four extents near 2^31
    // would overflow a 64-bit product.
    const long double bytes = block > 0 ? elements / block * ggml_type_size(type) : 0;
    // ggml lays a quantised tensor out in rows of whole blocks: a first
    // extent that is not one cannot be made into a tensor.
    const bool whole_blocks = block > 0 && elements <= 9.0e18L && static_cast<int64_t>(elements) % block == 0 &&
                              rec.ne[0] % block == 0 && bytes > 0;
    // The 9.0e18 ceiling lies below 2^63, so the cast to int64_t ahead of the remainder is well
    // defined. Both remainders matter: with blocks of 32, extents 48 x 2 give 96 elements, a
    // multiple of 32, yet the first extent leaves 16 over and is refused.
    if (!whole_blocks) {
      return bin_fail(
          "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)", kBinWho,
          rec.name.c_str(), ggml_type_name(type), static_cast<long long>(rec.ne[0]),
          static_cast<long long>(rec.ne[1]), static_cast<long long>(rec.ne[2]), static_cast<long long>(rec.ne[3]));
    }
    // The position right after the name is where the payload starts. It is kept for
    // read_legacy_tensor_data, and the seek below jumps over the payload to the next record, which
    // follows without padding.
    const long position = std::ftell(f.get());
    rec.offset = position < 0 ? 0 : static_cast<uint64_t>(position);
    // A payload past the end is refused here, before any buffer is sized by it.
    if (position < 0 || bytes > static_cast<long double>(file_size - rec.offset) ||
        std::fseek(f.get(), static_cast<long>(bytes), SEEK_CUR) != 0) {
      return bin_fail("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) \xE2\x80\x94 file is "
                      "truncated",
                      kBinWho, rec.name.c_str(), static_cast<unsigned long long>(rec.offset),
                      static_cast<unsigned long long>(bytes));
    }
    rec.nbytes = static_cast<uint64_t>(bytes);
    bin.tensors.push_back(std::move(rec));
  }
  if (bin.tensors.empty()) return bin_fail("%s: file declares no tensors", kBinWho);
  return ORLAY_OK;
}

// The file stores only sizes, so the remaining settings are fixed values here. Expects a `bin`
// that read_legacy_bin accepted, since the special ids are derived from its vocabulary size.
void legacy_hparams(const LegacyWhisperBin& bin, WhisperHparams& hp) {
  hp = WhisperHparams{};
  const LegacySpecialIds ids = legacy_special_ids(bin.n_vocab);
  hp.enc_n_layers = bin.n_audio_layer;
  hp.enc_d_model = bin.n_audio_state;
  hp.enc_n_heads = bin.n_audio_head;
  // The feed-forward width is not in the file; it is four times the model width, for example 4 *
  // 384 = 1536.
  hp.enc_ffn_dim = 4 * bin.n_audio_state;
  hp.enc_num_mel_bins = bin.n_mels;
  hp.enc_max_source_positions = bin.n_audio_ctx;
  hp.dec_n_layers = bin.n_text_layer;
  hp.dec_d_model = bin.n_text_state;
  hp.dec_n_heads = bin.n_text_head;
  hp.dec_ffn_dim = 4 * bin.n_text_state;
  hp.dec_max_target_positions = bin.n_text_ctx;
  hp.dec_vocab_size = bin.n_vocab;
  hp.enc_activation = "gelu";
  hp.dec_activation = "gelu";
  hp.tie_word_embeddings = true;
  hp.scale_embedding = false;
  hp.decoder_start_token_id = ids.sot;
  hp.sot_token_id = ids.sot;
  hp.no_timestamps_token_id = ids.no_timestamps;
  hp.prev_sot_token_id = ids.prev_sot;
  // English-only models have no task tokens to offer, which -1 marks.
  hp.transcribe_token_id = bin.multilingual ? ids.transcribe : -1;
  hp.translate_token_id = bin.multilingual ? ids.translate : -1;
  hp.suppress_tokens = bin.multilingual ? kSuppressMulti : kSuppressEn;
  // Appended to the copied list, for English-only files too, where the task ids still exist in the
  // vocabulary although the two fields above are -1. The end-of-text and no-timestamps ids are not
  // among the six.
  for (int32_t id : {ids.sot, ids.translate, ids.transcribe, ids.unnamed, ids.prev_sot, ids.no_speech}) {
    hp.suppress_tokens.push_back(id);
  }
  hp.begin_suppress_tokens = {220, ids.eot};
  hp.fe_type = "mel";
  hp.fe_normalize = "whisper_logmel";
  hp.fe_window = "hann_periodic";
  hp.fe_num_mels = bin.n_mels;
  // These values depend on one another: 30 s * 16000 = 480000 samples, and 480000 / 160 = 3000
  // frames. The FFT length also sizes the window and, as 400 / 2 + 1, the filterbank tensor
  // created in import_legacy_tensors.
  hp.fe_sample_rate = 16000;
  hp.fe_n_fft = 400;
  hp.fe_win_length = 400;
  hp.fe_hop_length = 160;
  hp.fe_dither = 0.0f;
  hp.fe_pre_emphasis = 0.0f;
  hp.fe_f_min = 0.0f;
  hp.fe_f_max = 8000.0f;
  hp.fe_pad_mode = "reflect";
  hp.fe_center = true;
  hp.fe_mel_norm = "slaney";
  hp.fe_chunk_length = 30;
  hp.fe_n_samples = 480000;
  hp.fe_nb_max_frames = 3000;
  hp.cap_lang_detect = bin.multilingual;
  hp.cap_translate = bin.multilingual;
  hp.cap_timestamps = true;
}

// The vocabulary is loaded first, then the special tokens are registered by id under names made
// here, not taken from the file. End of text serves as both bos and eos.
orlay_status legacy_special_tokens(WhisperModel& model, const LegacyWhisperBin& bin) {
  const LegacySpecialIds ids = legacy_special_ids(bin.n_vocab);
  SpecialTokenIds special;
  special.bos = ids.eot;
  special.eos = ids.eot;
  if (const orlay_status s = model.tok.init_from_vocab(bin.vocab, special); s != ORLAY_OK) return s;
  model.tok.add_special_token("<|endoftext|>", ids.eot);
  model.tok.add_special_token("<|startoftranscript|>", ids.sot);
  model.tok.add_special_token("<|startofprev|>", ids.prev_sot);
  model.tok.add_special_token("<|nospeech|>", ids.no_speech);
  model.tok.add_special_token("<|notimestamps|>", ids.no_timestamps);
  if (bin.multilingual) {
    model.tok.add_special_token("<|translate|>", ids.translate);
    model.tok.add_special_token("<|transcribe|>", ids.transcribe);
    // The limit of 100 keeps the index inside the code table. With 99 languages the last one is
    // 50259 + 98 = 50357, directly below the translate id 50358.
    for (int32_t i = 0; i < bin.language_count && i < 100; ++i) {
      model.tok.add_special_token("<|" + whisper_language_codes()[static_cast<size_t>(i)] + "|>", 50259 + i);
    }
  }
  // 1501 tokens in steps of 0.02 s, both ends included, from <|0.00|> to <|30.00|>. With 51865
  // entries, i = 75 is <|1.50|> with id 50364 + 75 = 50439. The longest text has nine characters,
  // which fits the buffer.
  for (int32_t i = 0; i <= 1500; ++i) {
    char text[16];
    std::snprintf(text, sizeof(text), "<|%.2f|>", i * 0.02);
    model.tok.add_special_token(text, ids.first_timestamp + i);
  }
  return ORLAY_OK;
}

// init_caps runs first so that the English-only branch can then switch language detection and
// translation off. In multilingual models the two lists run in parallel, index for index; in
// English-only ones the id list stays empty beside the single code "en".
void legacy_languages(WhisperModel& model, const LegacyWhisperBin& bin) {
  init_caps(model);
  model.language_codes.clear();
  model.language_token_ids.clear();
  if (!bin.multilingual) {
    model.caps.lang_detect = false;
    model.caps.translate = false;
    model.language_codes = {"en"};
  } else {
    for (int32_t i = 0; i < bin.language_count && i < 100; ++i) {
      model.language_codes.push_back(whisper_language_codes()[static_cast<size_t>(i)]);
      model.language_token_ids.push_back(50259 + i);
    }
  }
  model.set_languages(model.language_codes);
}

// Creates the tensor under its model name and queues its payload for the second pass; no data is
// read here. The index holds pointers into bin.tensors, so that vector must not change while the
// import runs.
orlay_status take_legacy_tensor(LegacyImport& import, const LegacyTensorName& name) {
  const auto found = import.index.find(name.file_name);
  if (found == import.index.end()) {
    return bin_fail("%s: missing tensor \"%s\" (canonical \"%s\") \xE2\x80\x94 .bin is incomplete or not a whisper model",
                    kBinWho, name.file_name.c_str(), name.name.c_str());
  }
  const LegacyTensorRecord& rec = *found->second;
  int64_t ne[4] = {rec.ne[0], rec.ne[1], rec.ne[2], rec.ne[3]};
  int n_dims = rec.n_dims;
  if (name.flatten) {
    // Collapses the extents into one, so a bias stored as 1 x 384 becomes a plain vector of 384.
    // The byte count stays the same, so the payload can be copied unchanged.
    ne[0] = rec.ne[0] * rec.ne[1] * rec.ne[2] * rec.ne[3];
    n_dims = 1;
  }
  ggml_tensor* t = ggml_new_tensor(import.ctx, static_cast<ggml_type>(rec.type), n_dims, ne);
  if (t == nullptr) return bin_fail("%s: ggml_new_tensor failed for \"%s\"", kBinWho, name.name.c_str());
  ggml_set_name(t, name.name.c_str());
  import.plan->push_back({t, rec.offset, rec.nbytes});
  import.taken.insert(name.file_name);
  return ORLAY_OK;
}

// Maps the file's records onto model tensors in `ctx` and fills `plan` with one slot per record
// taken. It demands an exact match: a missing, duplicate or left-over tensor fails the load.
orlay_status import_legacy_tensors(const LegacyWhisperBin& bin, const WhisperHparams& hp, ggml_context* ctx,
                                   std::vector<LegacyLoadSlot>& plan) {
  LegacyImport import;
  import.ctx = ctx;
  import.plan = &plan;
  import.index.reserve(bin.tensors.size());
  for (const LegacyTensorRecord& rec : bin.tensors) {
    // emplace reports false for a name already present. Unique names are also what makes the count
    // comparison at the end of this function valid.
    if (!import.index.emplace(rec.name, &rec).second) {
      return bin_fail("%s: duplicate tensor \"%s\" in .bin", kBinWho, rec.name.c_str());
    }
  }
  // These two have no record in the tensor list and get no slot in the plan. load_legacy_bin
  // writes their contents after the buffer is allocated. The first extent is the 201 bins,
  // matching the row layout of the filters read from the file.
  ggml_tensor* filterbank = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.fe_n_fft / 2 + 1, hp.fe_num_mels);
  ggml_tensor* window = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.fe_n_fft);
  if (filterbank == nullptr || window == nullptr) return ORLAY_ERR_GGUF_LOAD;
  ggml_set_name(filterbank, "frontend.mel_filterbank");
  ggml_set_name(window, "frontend.window");
  for (const LegacyTensorName& name : legacy_tensor_names()) {
    if (const orlay_status s = take_legacy_tensor(import, name); s != ORLAY_OK) return s;
  }
  // Reused for each name; the temporary LegacyTensorName receives its own strings, so the next
  // pass may overwrite both buffers.
  char file_name[160];
  char name[160];
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    for (const auto& [file_slot, slot] : legacy_encoder_block_names()) {
      std::snprintf(file_name, sizeof(file_name), "encoder.blocks.%d.%s", i, file_slot);
      std::snprintf(name, sizeof(name), "enc.blocks.%d.%s", i, slot);
      if (const orlay_status s = take_legacy_tensor(import, {file_name, name, false}); s != ORLAY_OK) return s;
    }
  }
  for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
    for (const auto& [file_slot, slot] : legacy_decoder_block_names()) {
      std::snprintf(file_name, sizeof(file_name), "decoder.blocks.%d.%s", i, file_slot);
      std::snprintf(name, sizeof(name), "dec.blocks.%d.%s", i, slot);
      if (const orlay_status s = take_legacy_tensor(import, {file_name, name, false}); s != ORLAY_OK) return s;
    }
  }
  // Each taken name exists in the index and names are unique, so equal counts mean that no record
  // was left over. Otherwise the unused ones are logged one by one before the load fails.
  if (import.taken.size() != bin.tensors.size()) {
    for (const LegacyTensorRecord& rec : bin.tensors) {
      if (import.taken.count(rec.name) == 0) {
        engine_log(ORLAY_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" \xE2\x80\x94 this loader does not yet support it",
                   kBinWho, rec.name.c_str());
      }
    }
    return ORLAY_ERR_GGUF_LOAD;
  }
  return ORLAY_OK;
}

// The payload pass. The tensors in the plan must already have memory, so it has to follow the
// store's allocation. The file is opened anew from the path kept in `bin`.
orlay_status read_legacy_tensor_data(const LegacyWhisperBin& bin, const std::vector<LegacyLoadSlot>& plan,
                                     const char* who) {
  File f(std::fopen(bin.path.c_str(), "rbe"));
  if (!f) return bin_fail("%s: failed to reopen %s for tensor data", who, bin.path.c_str());
  std::vector<unsigned char> staging;
  for (const LegacyLoadSlot& slot : plan) {
    if (slot.tensor == nullptr) return bin_fail("%s: stream slot has null dst tensor", who);
    const size_t expected = ggml_nbytes(slot.tensor);
    // The size computed from the header must equal ggml's own for the created tensor; otherwise
    // the copy would read or write the wrong number of bytes.
    if (expected != slot.nbytes) {
      return bin_fail("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", who,
                      ggml_get_name(slot.tensor), static_cast<unsigned long long>(slot.nbytes), expected);
    }
    if (std::fseek(f.get(), static_cast<long>(slot.offset), SEEK_SET) != 0) {
      return bin_fail("%s: seek failed for tensor \"%s\"", who, ggml_get_name(slot.tensor));
    }
    // The staging buffer only grows, so it ends at the size of the largest tensor. It is needed
    // because a tensor's memory may belong to a device and is written through the backend call.
    if (staging.size() < expected) staging.resize(expected);
    if (std::fread(staging.data(), 1, expected, f.get()) != expected) {
      return bin_fail("%s: short read for tensor \"%s\"", who, ggml_get_name(slot.tensor));
    }
    ggml_backend_tensor_set(slot.tensor, staging.data(), 0, expected);
  }
  return ORLAY_OK;
}

// Runs both passes and assembles the model. The order is binding: sizes, tokenizer and languages,
// tensor creation, weight binding, backend choice, allocation, then data. The unique_ptr owns the
// model until the end, so an error on the way frees it and leaves *out null.
orlay_status load_legacy_bin(const char* path, const orlay_model_params& params, orlay_model** out) {
  if (out == nullptr || path == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = engine_now_us();
  LegacyWhisperBin bin;
  if (const orlay_status s = read_legacy_bin(path, bin); s != ORLAY_OK) return s;

  auto model = std::make_unique<WhisperModel>();
  model->descriptor = &descriptor;
  model->load_time_us = 0;
  const char* variant = "whisper";
  // The name is derived from the encoder depth. At 32 layers, 4 decoder layers mean turbo;
  // otherwise 128 mel bands mean v3 and 80 the plain large name. Other depths keep "whisper".
  switch (bin.n_audio_layer) {
    case 4: variant = "whisper-tiny"; break;
    case 6: variant = "whisper-base"; break;
    case 12: variant = "whisper-small"; break;
    case 24: variant = "whisper-medium"; break;
    case 32:
      variant = bin.n_text_layer == 4 ? "whisper-large-v3-turbo"
                                      : (bin.n_mels == 128 ? "whisper-large-v3" : "whisper-large");
      break;
    default: break;
  }
  model->variant = variant;
  if (!bin.multilingual) model->variant += ".en";
  model->backend_name.clear();
  legacy_hparams(bin, model->hparams);
  const WhisperHparams& hp = model->hparams;
  if (const orlay_status s = check_sizes(hp); s != ORLAY_OK) return s;
  if (const orlay_status s = legacy_special_tokens(*model, bin); s != ORLAY_OK) return s;
  legacy_languages(*model, bin);

  // 24 and 15 are the entry counts of the two block tables. The 11 fixed names and the two
  // front-end tensors come out of the constant 47 + 64 = 111. Four layers on each side give 96 +
  // 60 + 111 = 267.
  ggml_context* ctx = model->store.add_context(static_cast<size_t>(24 * hp.dec_n_layers + 15 * hp.enc_n_layers + 47 + 64));
  if (ctx == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
  std::vector<LegacyLoadSlot> plan;
  plan.reserve(bin.tensors.size());
  if (const orlay_status s = import_legacy_tensors(bin, hp, ctx, plan); s != ORLAY_OK) return s;
  if (const orlay_status s = build_weights(ctx, hp, model->weights); s != ORLAY_OK) return s;

  if (const orlay_status s = model->store.choose_backends(&params, ORLAY_BACKEND_AUTO, kWho); s != ORLAY_OK) return s;
  model->primary_backend = model->store.backends.primary;
  model->backend_name = ggml_backend_name(model->store.backends.primary);
  if (const orlay_status s = model->store.allocate(ctx, false, kBinWho); s != ORLAY_OK) return s;
  if (const orlay_status s = read_legacy_tensor_data(bin, plan, kWho); s != ORLAY_OK) return s;

  // A copy, because the data goes two ways: into the weight tensor and, by move, into the front
  // end.
  std::vector<float> filterbank = bin.mel_filters;
  std::vector<float> window(static_cast<size_t>(hp.fe_n_fft));
  // Periodic Hann window: it divides by the length 400, not 399. Sample 0 is 0, sample 100 is 0.5
  // and sample 200 is 1.
  for (size_t i = 0; i < window.size(); ++i) {
    window[i] = static_cast<float>(
        (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / hp.fe_n_fft)) / 2.0);
  }
  if (ggml_nbytes(model->weights.mel_filterbank) != filterbank.size() * sizeof(float)) {
    return bin_fail("%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kBinWho,
                    filterbank.size() * sizeof(float), ggml_nbytes(model->weights.mel_filterbank));
  }
  ggml_backend_tensor_set(model->weights.mel_filterbank, filterbank.data(), 0, filterbank.size() * sizeof(float));
  if (ggml_nbytes(model->weights.window) != window.size() * sizeof(float)) {
    return bin_fail("%s: hann window size mismatch (have %zu bytes, expected %zu)", kBinWho,
                    window.size() * sizeof(float), ggml_nbytes(model->weights.window));
  }
  ggml_backend_tensor_set(model->weights.window, window.data(), 0, window.size() * sizeof(float));
  // Moves both vectors away, so it must come after the two uploads that read them.
  if (const orlay_status s = frontend_config(hp, std::move(filterbank), std::move(window), model->frontend);
      s != ORLAY_OK) {
    return s;
  }
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

}  // namespace orlay::whisper
