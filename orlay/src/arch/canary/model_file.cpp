// The canary model file: keys and their checks, the tensor catalogue, the
// load hook and the two load-time weight transforms.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "arch/canary/canary.h"
#include "arch/canary/canary_session.h"
#include "conformer/batch_norm_fold.h"
#include "core/log.h"
#include "encdec/encoder_catalogue.h"
#include "encdec/model_load.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::canary {

// Turns an opened GGUF file into a canary model and publishes the descriptor through which the
// family's hooks are reached. load owns the new model while load_into fills it in a fixed order:
// capabilities, tokenizer, hyperparameters, front end, tensors, then the weight transforms. Later
// steps lean on earlier ones: the tensor catalogue takes its shapes from checked hyperparameters,
// and the id checks need both the tokenizer and the bound token table. A failing step returns its
// status at once, and the half-filled model is destroyed. The descriptor's address also serves as
// the family's identity, which run_batch compares before it casts a session.
const ArchDescriptor descriptor = {
    .name = "canary",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .check_prompt = check_prompt,
};

namespace {

const std::vector<ggml_type>& kMatrix = kWeightMatrixTypes;
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// n & (n - 1) clears the lowest set bit, so a power of two leaves zero: 512 & 511 is 0, while 400
// & 399 is 384. The n > 0 test is needed because zero would pass the bit test.
bool power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Evaluates expr once and returns a failing status from the enclosing function, or from the
// enclosing lambda when used inside one. It expands to a bare if, so an else written after it
// would attach to that if.
#define CANARY_TRY(expr) \
  if (const orlay_status s_ = (expr); s_ != ORLAY_OK) return s_

// The special ids in file order, with whether the file must carry them.
struct SpecialKey {
  const char* name;
  // A pointer to member lets one table drive both read_special_ids, which writes the field, and
  // check_ids, which reads it back.
  int32_t CanaryHparams::*field;
  bool required;
};
// A row added here is read from the file and range-checked without further code; its name must
// match the middle of the key, as "pad" does in "stt.canary.special.pad_id".
constexpr SpecialKey kSpecial[] = {
    {"startoftranscript", &CanaryHparams::startoftranscript_id, true},
    {"endoftext", &CanaryHparams::endoftext_id, true},
    {"pad", &CanaryHparams::pad_id, true},
    {"startofcontext", &CanaryHparams::startofcontext_id, false},
    {"nospeech", &CanaryHparams::nospeech_id, false},
    {"pnc", &CanaryHparams::pnc_id, false},
    {"nopnc", &CanaryHparams::nopnc_id, false},
    {"itn", &CanaryHparams::itn_id, false},
    {"noitn", &CanaryHparams::noitn_id, false},
    {"timestamp", &CanaryHparams::timestamp_id, false},
    {"notimestamp", &CanaryHparams::notimestamp_id, false},
    {"diarize", &CanaryHparams::diarize_id, false},
    {"nodiarize", &CanaryHparams::nodiarize_id, false},
    {"spkchange", &CanaryHparams::spkchange_id, false},
    {"audioseparator", &CanaryHparams::audioseparator_id, false},
    {"transcribe", &CanaryHparams::transcribe_id, false},
    {"translate", &CanaryHparams::translate_id, false},
};

// Stores ids as the file gives them. Whether they fit the vocabulary is left to check_ids, since
// the token table is not bound yet at this point.
orlay_status read_special_ids(const gguf_context* ctx, CanaryHparams& hp) {
  for (const SpecialKey& k : kSpecial) {
    const std::string key = std::string("stt.canary.special.") + k.name + "_id";
    int32_t v = -1;
    switch (gguf_get_u32_or_i32(ctx, key.c_str(), v)) {
      case KV_FOUND: hp.*k.field = v; break;
      case KV_ABSENT:
        if (k.required) return load_refusal("%s: required special-token KV missing: %s", kWho, key.c_str());
        // -1 is the mark for an absent id, which the prompt builders treat as missing; check_ids
        // lets it through for the same reason.
        hp.*k.field = -1;
        break;
      // A wrong type is refused even for an optional key, so a badly written id is not mistaken
      // for an absent one.
      case KV_WRONG_TYPE:
        return k.required ? load_refusal("%s: special-token KV %s has wrong type", kWho, key.c_str())
                          : load_refusal("%s: optional special-token KV %s has wrong type", kWho, key.c_str());
    }
  }
  return ORLAY_OK;
}

// Language candidates: lang_codes, then general.languages, each code once,
// in the order first seen; a code without its key is left out.
orlay_status read_language_tokens(const gguf_context* ctx, CanaryHparams& hp) {
  std::vector<std::string> candidates;
  for (const char* list : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
    std::vector<std::string> codes;
    // A list that is absent or of the wrong type adds no candidates and is not an error in this
    // function; load_into has already refused a general.languages that is not an array of strings.
    if (gguf_get_string_array(ctx, list, codes) != KV_FOUND) continue;
    for (std::string& c : codes) {
      bool seen = false;
      // With lists {en, de} and {de, fr} the candidates become en, de, fr: the second "de" finds
      // itself in the list and is dropped, so no code enters the language table twice.
      for (const std::string& s : candidates) seen = seen || s == c;
      if (!seen) candidates.push_back(std::move(c));
    }
  }
  for (const std::string& code : candidates) {
    const std::string key = "stt.canary.special.lang." + code + "_id";
    int32_t id = -1;
    switch (gguf_get_u32_or_i32(ctx, key.c_str(), id)) {
      case KV_FOUND:
        // Code and id are appended together, so index i means the same language in both vectors;
        // check_ids depends on that pairing.
        hp.language_codes.push_back(code);
        hp.language_token_ids.push_back(id);
        break;
      case KV_ABSENT: break;
      case KV_WRONG_TYPE: return load_refusal("%s: %s wrong type", kWho, key.c_str());
    }
  }
  return ORLAY_OK;
}

// Runs once the fields are all read, so it can compare encoder, decoder and front-end values with
// one another. The order inside matters too: the positive checks come before the remainders, where
// a head count of zero would divide by zero.
orlay_status check_hparams(const CanaryHparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 || hp.conv_kernel <= 0 ||
      hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0) {
    return load_refusal("canary: encoder hparams must be positive");
  }
  // The width is split evenly among the heads: 512 over 8 heads gives 64 values per head, while
  // 512 over 7 would leave a remainder and is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_refusal("canary: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_d_ff <= 0 ||
      hp.max_position <= 0 || hp.vocab_size <= 0) {
    return load_refusal("canary: decoder hparams must be positive");
  }
  if (hp.dec_d_model % hp.dec_n_heads != 0) {
    return load_refusal("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  }
  // An activation added here also needs a case in decoder_view, which passes on nothing but
  // whether the name is "relu".
  if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish") {
    return load_refusal("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                hp.activation.c_str());
  }
  if (hp.frontend_type != "mel") return load_refusal("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann") return load_refusal("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
  if (hp.normalize != "per_feature") return load_refusal("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
  if (!power_of_two(hp.n_fft)) return load_refusal("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
    return load_refusal("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
  }
  if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
    return load_refusal("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", hp.prompt_format.c_str());
  }
  // The front end divides by these and frames with them.
  const struct {
    const char* what;
    int32_t value;
  } frontend[] = {{"num_mels", hp.num_mels},
                  {"sample_rate", hp.sample_rate},
                  {"win_length", hp.win_length},
                  {"hop_length", hp.hop_length}};
  for (const auto& k : frontend) {
    if (k.value <= 0) return load_refusal("canary: frontend %s (%d) must be positive", k.what, k.value);
  }
  // A window has to fit in its transform: 400 samples fit an n_fft of 512, and equality is
  // allowed.
  if (hp.win_length > hp.n_fft) {
    return load_refusal("canary: frontend win_length (%d) exceeds n_fft (%d)", hp.win_length, hp.n_fft);
  }
  // Written as a negated condition so that NaN is refused: a comparison with NaN is false, which
  // makes the whole test true. An empty band, with f_min equal to f_max, is refused as well.
  if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
    return load_refusal("canary: frontend mel band needs 0 <= f_min < f_max (f_min=%g, f_max=%g)",
                static_cast<double>(hp.f_min), static_cast<double>(hp.f_max));
  }
  // Cross-attention projects D-wide rows: without the projection the encoder
  // must already be that wide.
  if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model) {
    return load_refusal("canary: encoder d_model (%d) differs from decoder d_model (%d) and the file has no "
                "encoder_decoder_proj",
                hp.enc_d_model, hp.dec_d_model);
  }
  // Upper limits come last, after the values in the table that must be positive have been checked.
  // The final row limits a product, because factors that are acceptable alone can still ask for a
  // huge cache; 1024 positions x 640 x 4 layers makes 2,621,440 values. The decoder width has no
  // row of its own and is limited through this product.
  return check_ceilings(
      {
          {"stt.canary.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
          {"stt.canary.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
          {"stt.canary.encoder.conv_kernel", hp.conv_kernel, kMaxKernel},
          {"stt.canary.encoder.pos_emb_max_len", hp.pos_emb_max_len, kMaxAudioPositions},
          {"stt.canary.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
          {"stt.canary.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
          {"stt.canary.decoder.max_position", hp.max_position, kMaxTextPositions},
          {"stt.canary.decoder.vocab_size", hp.vocab_size, kMaxVocab},
          {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
          {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
          {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
          {"decoder KV cache values (max_position x d_model x n_layers)",
           size_product({hp.max_position, hp.dec_d_model, hp.dec_n_layers}), kMaxCacheValues},
      },
      kWho);
}

}  // namespace

// Stops at the first key that fails, so the order of the reads decides which error is reported.
// bos_id and eos_id are not set here; load_into takes them from the tokenizer afterwards.
orlay_status load_hparams(const gguf_context* ctx, CanaryHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // These three lambdas fix the context and the family name, leaving key and destination at the
  // call. The keys are temporary strings, which live until the call that uses them has returned.
  const auto req = [&](const char* key, int32_t& v) { return gguf_require_i32(ctx, key, kWho, v); };
  const auto req_s = [&](const char* key, std::string& v) { return gguf_require_string(ctx, key, kWho, v); };
  const auto opt_b = [&](const char* key, bool def, bool& v) { return gguf_get_bool_or(ctx, key, kWho, def, v); };
  const std::string e = "stt.canary.encoder.", d = "stt.canary.decoder.";
  CANARY_TRY(req((e + "n_layers").c_str(), hp.enc_n_layers));
  CANARY_TRY(req((e + "d_model").c_str(), hp.enc_d_model));
  CANARY_TRY(req((e + "n_heads").c_str(), hp.enc_n_heads));
  CANARY_TRY(req((e + "d_ff").c_str(), hp.enc_d_ff));
  CANARY_TRY(req((e + "conv_kernel").c_str(), hp.conv_kernel));
  CANARY_TRY(req((e + "subsampling_factor").c_str(), hp.subsampling_factor));
  CANARY_TRY(req((e + "subsampling_channels").c_str(), hp.subsampling_channels));
  CANARY_TRY(req((e + "pos_emb_max_len").c_str(), hp.pos_emb_max_len));
  // The optional flags take the default written in the call when the key is absent: use_bias false
  // here, pre_ln true further down.
  CANARY_TRY(opt_b((e + "use_bias").c_str(), false, hp.use_bias));
  CANARY_TRY(req((d + "n_layers").c_str(), hp.dec_n_layers));
  CANARY_TRY(req((d + "d_model").c_str(), hp.dec_d_model));
  CANARY_TRY(req((d + "n_heads").c_str(), hp.dec_n_heads));
  CANARY_TRY(req((d + "d_ff").c_str(), hp.dec_d_ff));
  CANARY_TRY(req((d + "max_position").c_str(), hp.max_position));
  CANARY_TRY(req((d + "vocab_size").c_str(), hp.vocab_size));
  CANARY_TRY(req_s((d + "activation").c_str(), hp.activation));
  CANARY_TRY(opt_b((d + "pre_ln").c_str(), true, hp.pre_ln));
  CANARY_TRY(opt_b((d + "learn_positional_encodings").c_str(), false, hp.learn_positional_encodings));
  CANARY_TRY(opt_b((d + "encoder_decoder_proj").c_str(), false, hp.encoder_decoder_proj));
  CANARY_TRY(req_s("stt.canary.tokenizer.prompt_format", hp.prompt_format));
  CANARY_TRY(opt_b("stt.canary.tokenizer.single_sp", false, hp.single_sp));
  hp.lang_codes.clear();
  hp.lang_offsets.clear();
  hp.lang_sizes.clear();
  // The three arrays are read in parallel, one entry per language. If an offset or size array is
  // missing or its length differs, the whole table is dropped instead of failing the load, and
  // load_into then withholds the transcript-prefix feature. With a single SentencePiece model the
  // ranges are not needed and the read is skipped.
  if (!hp.single_sp && gguf_get_string_array(ctx, "stt.canary.tokenizer.lang_codes", hp.lang_codes) == KV_FOUND) {
    const bool offsets = gguf_read_array(ctx, "stt.canary.tokenizer.lang_offsets", GGUF_TYPE_INT32, hp.lang_offsets) == KV_FOUND;
    const bool sizes = gguf_read_array(ctx, "stt.canary.tokenizer.lang_sizes", GGUF_TYPE_INT32, hp.lang_sizes) == KV_FOUND;
    if (!offsets || !sizes || hp.lang_offsets.size() != hp.lang_codes.size() ||
        hp.lang_sizes.size() != hp.lang_codes.size()) {
      hp.lang_codes.clear();
      hp.lang_offsets.clear();
      hp.lang_sizes.clear();
    }
  } else {
    hp.lang_codes.clear();
  }
  CANARY_TRY(read_special_ids(ctx, hp));
  // Reads the lang_codes key again on its own, so language tokens are still found when the range
  // table above was dropped or skipped.
  CANARY_TRY(read_language_tokens(ctx, hp));
  switch (gguf_get_string_array(ctx, "stt.translation.pairs", hp.translation_pairs)) {
    case KV_FOUND: break;
    // An empty list has a meaning of its own: is_pair_advertised then accepts every pair.
    case KV_ABSENT: hp.translation_pairs.clear(); break;
    case KV_WRONG_TYPE: return load_refusal("%s: stt.translation.pairs wrong type", kWho);
  }
  // Has to precede check_hparams, which tests the front-end fields this call fills.
  CANARY_TRY(encdec::read_mel_keys(ctx, kWho, hp));
  return check_hparams(hp);
}

// Sets the family's defaults and is called before the file's capabilities are read. The feature
// bits are added with |=, so bits already set on the model stay.
void init_caps(CanaryModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.translate = 1;
  m.caps.timestamps = ORLAY_TIMESTAMPS_NONE;
  m.features |= 1ull << kFeatureMultitaskPrompt;
  m.features |= 1ull << ORLAY_FEATURE_PNC;
}

namespace {

// Lists one decoder layer's tensors with their names, accepted types, shapes and destination
// slots. The shared decoder builders find weights by slot, so the order of the calls below is the
// contract: 0-1 norm1, 2-9 self-attention, 10-11 norm2, 12-19 cross-attention, 20-21 norm3, 22-25
// feed-forward. Swapping two calls would put weights under the wrong slot, and shapes alone would
// not reveal it for the two attentions, whose tensors have equal sizes.
void add_decoder_layer(std::vector<TensorSpec>& t, const CanaryHparams& hp, int32_t i, DecoderLayerWeights& l) {
  using S = DecoderLayerWeights;
  const int64_t d = hp.dec_d_model, f = hp.dec_d_ff;
  const auto add = [&](const std::string& suffix, int slot, const std::vector<ggml_type>& types,
                       std::vector<int64_t> ne) {
    // The entry keeps the address of the slot inside l, so l must stay where it is until the
    // tensors are bound.
    t.push_back({"dec.layer." + std::to_string(i) + "." + suffix, &l.t[static_cast<size_t>(slot)], types,
                 std::move(ne)});
  };
  // Slots in order: norm1, self q k v o, norm2, cross q k v o, norm3, ffn.
  int slot = 0;
  // slot is captured by reference, so these helpers advance one shared counter; a norm takes two
  // slots, an attention eight.
  const auto norm = [&](const char* name) {
    add(std::string(name) + ".weight", slot++, kF32, {d});
    add(std::string(name) + ".bias", slot++, kF32, {d});
  };
  const auto attn = [&](const char* part) {
    for (const char* p : {"q", "k", "v", "o"}) {
      add(std::string(part) + "." + p + ".weight", slot++, kMatrix, {d, d});
      add(std::string(part) + "." + p + ".bias", slot++, kF32, {d});
    }
  };
  norm("norm1");
  attn("self_attn");
  norm("norm2");
  attn("cross_attn");
  norm("norm3");
  // Shapes are in ggml order, input width first: with d 640 and f 2560 the up matrix is [640,
  // 2560] and the down matrix [2560, 640].
  add("ffn.up.weight", slot++, kMatrix, {d, f});
  add("ffn.up.bias", slot++, kF32, {f});
  add("ffn.down.weight", slot++, kMatrix, {f, d});
  add("ffn.down.bias", slot++, kF32, {d});
  // The calls above fill 2 + 8 + 2 + 8 + 2 + 4 = 26 slots; if the shared layer struct changes its
  // count, the build stops here until this list is brought in line.
  static_assert(S::kCount == 26);
}

// The token table is gathered only: any type ggml can turn back into floats.
orlay_status bind_token_table(ggml_context* ctx, const CanaryHparams& hp, CanaryWeights& w) {
  // Bound by hand and not through the catalogue, because its type test asks ggml whether a type is
  // quantized instead of matching against a list.
  ggml_tensor* t = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (t == nullptr) return load_refusal("canary: missing tensor \"dec.embed.token.weight\"");
  // ne[0] is the length of a row and ne[1] the number of rows, so a gathered row is one token's
  // D-wide embedding.
  if (t->ne[0] != hp.dec_d_model || t->ne[1] != hp.vocab_size) {
    return load_refusal("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                static_cast<long long>(hp.dec_d_model), static_cast<long long>(hp.vocab_size));
  }
  // ggml sets unused dimensions to 1, so a larger value here means a tensor of higher rank whose
  // first two sizes happen to match.
  if (t->ne[2] != 1 || t->ne[3] != 1) {
    return load_refusal("canary: dec.embed.token.weight has rank above 2 ([%lld,%lld,%lld,%lld]); expected [%d,%d]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                static_cast<long long>(t->ne[3]), hp.dec_d_model, hp.vocab_size);
  }
  if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16 && t->type != GGML_TYPE_BF16 && !ggml_is_quantized(t->type)) {
    return load_refusal("canary: dec.embed.token.weight has type %s, which the decoder cannot gather", ggml_type_name(t->type));
  }
  w.token_embd = t;
  return ORLAY_OK;
}

// Describes the tensors to bind, apart from the token table, with pointers into w as destinations.
// The layer vectors must already have their final size: the decoder loop below runs over
// w.dec_layers, so an empty vector would list no layers.
std::vector<TensorSpec> tensor_catalogue(const CanaryHparams& hp, CanaryWeights& w) {
  const int64_t e = hp.enc_d_model, d = hp.dec_d_model, v = hp.vocab_size;
  std::vector<TensorSpec> t;
  encdec::encoder_catalogue(t,
                            {hp.enc_d_model, hp.enc_d_ff, hp.enc_n_heads, hp.conv_kernel, hp.subsampling_channels,
                             hp.num_mels, hp.subsampling_factor},
                            w.pre, w.enc_layers);
  // Listed under the same flag that build_encoder_graph tests, so the projection weights are bound
  // exactly when the graph uses them and stay null otherwise.
  if (hp.encoder_decoder_proj) {
    t.push_back({"enc.proj.weight", &w.enc_proj_w, kMatrix, {e, d}});
    t.push_back({"enc.proj.bias", &w.enc_proj_b, kF32, {d}});
  }
  // build_weights searches for this name to split the table. Renamed here alone, it would not be
  // found, and the decoder tensors would be bound ahead of the token table.
  t.push_back({"dec.embed.pos_enc", &w.pos_enc, kF32, {d, hp.max_position}});
  t.push_back({"dec.embed.norm.weight", &w.embed_norm_w, kF32, {d}});
  t.push_back({"dec.embed.norm.bias", &w.embed_norm_b, kF32, {d}});
  for (size_t i = 0; i < w.dec_layers.size(); ++i) add_decoder_layer(t, hp, static_cast<int32_t>(i), w.dec_layers[i]);
  t.push_back({"dec.norm.weight", &w.final_norm_w, kF32, {d}});
  t.push_back({"dec.norm.bias", &w.final_norm_b, kF32, {d}});
  t.push_back({"dec.head.weight", &w.head_w, kMatrix, {d, v}});
  t.push_back({"dec.head.bias", &w.head_b, kF32, {v}});
  return t;
}

}  // namespace

orlay_status build_weights(ggml_context* ctx, const CanaryHparams& hp, CanaryWeights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // The layers are sized before the catalogue is made, since its entries hold addresses inside
  // these vectors and a later resize would leave them dangling. std::max turns a negative count
  // into zero; cast to size_t directly, -1 would become an enormous length.
  w.enc_layers.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), conformer::ConformerLayerWeights{});
  w.dec_layers.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), DecoderLayerWeights{});
  std::vector<TensorSpec> table = tensor_catalogue(hp, w);
  // File order: everything before the decoder embedding, the token table,
  // then the rest.
  size_t split = 0;
  while (split < table.size() && table[split].name != "dec.embed.pos_enc") ++split;
  // head takes the encoder and the optional projection, tail starts at the position table. Binding
  // head, token table and tail in turn makes a file with several bad tensors report the earliest
  // one in file order.
  const std::vector<TensorSpec> head(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(split));
  const std::vector<TensorSpec> tail(table.begin() + static_cast<std::ptrdiff_t>(split), table.end());
  CANARY_TRY(bind_weights(ctx, head, kWho));
  CANARY_TRY(bind_token_table(ctx, hp, w));
  return bind_weights(ctx, tail, kWho);
}

// Called once load_file_tensors has succeeded, as it works on the weights of the encoder layers
// that build_weights bound.
orlay_status fuse_batch_norm(CanaryModel& model) {
  return conformer::fold_batch_norm(model.store, model.weights.enc_layers, model.hparams.enc_d_model, kWho);
}

// The context and buffer for the promoted weights are kept in the model's own fields, next to the
// layers that refer to them.
orlay_status promote_conv_pw(CanaryModel& model) {
  return encdec::promote_pointwise_convs(model.weights.enc_layers, model.store.backends, kWho, &model.promoted_ctx,
                                         &model.promoted_buffer);
}

namespace {

// Every id the prompt can hand the decoder reaches get_rows: it must index
// the token table (vocab_size rows, the tokenizer's pieces).
orlay_status check_ids(const CanaryModel& m) {
  const CanaryHparams& hp = m.hparams;
  // Takes the smaller of the declared vocabulary and the actual row count. token_embd is
  // dereferenced, so build_weights must have succeeded first.
  const int64_t rows = std::min<int64_t>(hp.vocab_size, m.weights.token_embd->ne[1]);
  const auto outside = [&](const char* what, int64_t id) {
    return load_refusal("canary: %s (%lld) outside the decoder vocabulary [0, %lld)", what, static_cast<long long>(id),
                static_cast<long long>(rows));
  };
  for (const SpecialKey& k : kSpecial) {
    const int32_t id = hp.*k.field;
    // Only the upper end is tested, because -1 stands for an absent id. With 16384 rows, id 16383
    // passes and 16384 is refused.
    if (id >= rows) return outside((std::string("stt.canary.special.") + k.name + "_id").c_str(), id);
  }
  for (size_t i = 0; i < hp.language_codes.size(); ++i) {
    if (hp.language_token_ids[i] >= rows) {
      return outside(("stt.canary.special.lang." + hp.language_codes[i] + "_id").c_str(), hp.language_token_ids[i]);
    }
  }
  // Covers both sources of the end token, as load_into has already settled on the tokenizer's id
  // or endoftext_id.
  if (hp.eos_id >= rows) return outside("end token", hp.eos_id);
  for (const auto& [text, id] : m.tok.added_tokens) {
    // Added tokens have no "absent" value, so a negative id is refused here too.
    if (id < 0 || id >= rows) return outside(("added token \"" + text + "\"").c_str(), id);
  }
  // A prefix is encoded within its language's range, unknown pieces as the unknown id.
  if (m.tok.unknown_id >= rows) return outside("tokenizer.ggml.unknown_token_id", m.tok.unknown_id);
  for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
    // Held in 64 bits so that offset plus size cannot overflow: two int32 values of 2,000,000,000
    // would not fit in 32.
    const int64_t first = hp.lang_offsets[i];
    const int64_t end = first + hp.lang_sizes[i];
    // The end is exclusive and may equal rows: with 16384 rows, offset 16000 and size 384 pass,
    // while size 385 is refused. A size of zero or less fails through end <= first. Entries with a
    // negative offset are passed over.
    if (first >= 0 && (end <= first || end > rows)) {
      return load_refusal("canary: sub-tokenizer range [%lld, %lld) of '%s' is not inside the decoder vocabulary "
                          "[0, %lld)",
                          static_cast<long long>(first), static_cast<long long>(end), hp.lang_codes[i].c_str(),
                          static_cast<long long>(rows));
    }
  }
  return ORLAY_OK;
}

// Fills a fresh model and stops at the first failing step. The early steps read metadata and
// settle features, limits and token ids; tensors are loaded near the end, so a file with bad
// metadata is turned down before its weights are read.
orlay_status load_into(CanaryModel& m, GgufLoader& loader, const orlay_model_params* params) {
  CanaryHparams& hp = m.hparams;
  init_caps(m);
  m.caps.n_languages = 0;
  m.caps.languages = nullptr;
  CANARY_TRY(gguf_read_capabilities(loader.ctx, m.caps));
  if (gguf_read_languages(loader.ctx, m) != ORLAY_OK) {
    return load_refusal("canary: general.languages, stt.translation.target_languages or stt.translation.pairs is not an "
                "array of strings");
  }
  CANARY_TRY(m.tok.load(loader.ctx));
  CANARY_TRY(load_hparams(loader.ctx, hp));
  // Compares the layer counts with the file before build_weights sizes its vectors by them. 26 is
  // the number of tensors add_decoder_layer lists for one layer.
  CANARY_TRY(check_count_fits(loader.ctx, hp.enc_n_layers, 39, "encoder n_layers", kWho));
  CANARY_TRY(check_count_fits(loader.ctx, hp.dec_n_layers, 26, "decoder n_layers", kWho));
  // A prefix needs the canary2 layout and a way to encode it: either the single SentencePiece
  // model or at least one language range.
  const bool prefix = hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty());
  if (prefix) {
    m.features |= 1ull << ORLAY_FEATURE_TRANSCRIPT_PREFIX;
  } else {
    // Clears the bit instead of merely leaving it, so the result does not depend on what was set
    // earlier.
    m.features &= ~(1ull << ORLAY_FEATURE_TRANSCRIPT_PREFIX);
  }
  // pos_emb_max_len gets no positive check in check_hparams, hence the test here; without a usable
  // value the limit becomes 0.
  const bool timed = hp.pos_emb_max_len > 0 && hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0;
  // Encoder positions times subsampling times hop gives samples, then milliseconds: 5000 x 8 x 160
  // x 1000 / 16000 is 400000 ms. The product before the division is 6.4 billion, which is why the
  // first factor is widened to 64 bits.
  m.caps.max_audio_ms = timed ? int64_t{hp.pos_emb_max_len} * hp.subsampling_factor * hp.hop_length * 1000 /
                                    hp.sample_rate
                              : 0;
  // The duration of one encoder frame: 8 x 160 x 1000 / 16000 is 80 ms. run_batch passes it to
  // max_new_tokens to turn encoder frames into a token budget.
  m.frame_ms = hp.max_position > 0 && hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0
                   ? static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate
                   : 0.0;
  const int64_t pieces = static_cast<int64_t>(m.tok.pieces.size());
  // A tokenizer without pieces skips this comparison; otherwise the sizes must agree exactly, as
  // output ids are looked up in the tokenizer.
  if (pieces > 0 && pieces != hp.vocab_size) {
    return load_refusal("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", static_cast<int>(pieces),
                hp.vocab_size);
  }
  hp.bos_id = m.tok.bos_id;
  // The tokenizer's own id wins, and endoftext_id is the fallback. This has to be settled before
  // the tensors load, because check_ids runs in that step and tests the result.
  hp.eos_id = m.tok.eos_id >= 0 ? m.tok.eos_id : hp.endoftext_id;
  if (hp.eos_id < 0) {
    return load_refusal("canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 "
                "regenerate GGUF");
  }

  CANARY_TRY(encdec::load_mel_frontend(loader, encdec::mel_config(hp), kWho, m.frontend));
  // Binding happens in a callback, so m.store.ctx is read when load_file_tensors calls back and
  // not before. CANARY_TRY inside the lambda returns from the lambda, handing a failure to
  // load_file_tensors.
  CANARY_TRY(encdec::load_file_tensors(loader, params, m, m.store, kWho, [&]() -> orlay_status {
    CANARY_TRY(build_weights(m.store.ctx, hp, m.weights));
    return check_ids(m);
  }));
  CANARY_TRY(fuse_batch_norm(m));
  return promote_conv_pw(m);
}

}  // namespace

// Ownership passes to the caller through out on success. On failure the unique_ptr frees the model
// and *out is left as it was.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  if (out == nullptr || loader.ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const int64_t start = engine_now_us();
  auto model = std::make_unique<CanaryModel>();
  // Set before the fill; run_batch later compares this address to confirm that a session belongs
  // to the family.
  model->descriptor = &descriptor;
  model->variant = loader.variant.empty() ? "canary" : loader.variant;
  model->languages.clear();
  CANARY_TRY(load_into(*model, loader, &params));
  // Taken after load_into, so the time covers the weight transforms as well as the reading of the
  // file.
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

#undef CANARY_TRY

}  // namespace orlay::canary
