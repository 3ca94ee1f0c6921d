// The offline run: pad the clip with silence, encode it whole, prefill the
// pad prompt and decode one position per audio token, greedily or in
// speculative rounds checked by one verify graph.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/log.h"
#include "decode/generation_budget.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::voxtral_realtime {
namespace {

// One tensor budget serves the context of each graph, while the node budgets differ by graph. The
// verify graph of a speculative run is built under kStepNodes, because run_offline begins that
// context before it chooses between greedy and speculative. The dump pass reuses kPrefillNodes.
constexpr size_t kTensors = 40000;
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

// Skips tensors the graph builder left null, so a dump can name optional intermediates without
// checking each one first.
void dump_if(const char* name, ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

// Decodes one position per pass with a single graph that is built once and refilled each step. It
// expects the cache to hold prompt slots 0 to P-1 and generated to hold the token prefill chose
// for position P. The pass at pos predicts the token for pos+1, so with P=4 and n_audio=6 it runs
// at most two passes and ends with at most three tokens.
orlay_status greedy(Session& s, const Model& m, SessionGraph& sg, int32_t P, int32_t n_audio,
                    std::vector<int32_t>& generated) {
  const Hparams& hp = m.hparams;
  const size_t H = static_cast<size_t>(hp.dec_hidden_size);
  const StepGraph g = build_step(sg.ctx(), m.weights, hp, s.kv, s.ada_scale, n_audio, s.flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(g.graph);
  if (sg.alloc("step") != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: step graph allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // One mask entry per audio position, all blocked at first. The mask keeps this width for the
  // whole run, which is what lets the same graph serve each step.
  std::vector<uint16_t> mask(static_cast<size_t>(n_audio), kF16MinusInf);
  // Prefill itself may have chosen the end token. Nothing is decoded then, and that token stays as
  // the sole entry of generated.
  if (generated.back() == m.eos_id) return ORLAY_OK;
  for (int32_t pos = P; pos < n_audio; ++pos) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const int32_t token = generated.back();
    ggml_backend_tensor_set(g.id, &token, 0, sizeof(int32_t));
    // The input at pos combines the previous token with the audio embedding of the same position,
    // so the row offset into audio_embeds is pos itself.
    ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + static_cast<size_t>(pos) * H, 0, H * sizeof(float));
    if (!causal_lm::upload_positions(g.position, g.kv_idx, &pos, 1, s.kv.n_ctx)) return ORLAY_ERR_INVALID_ARGUMENT;
    // The first step has to open the prompt slots as well as its own, 0 to P. Each later step adds
    // one slot, since the earlier ones stay open in the host copy of the mask.
    if (pos == P) {
      std::fill(mask.begin(), mask.begin() + pos + 1, kF16Zero);
    } else {
      mask[static_cast<size_t>(pos)] = kF16Zero;
    }
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
    if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
      if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: step compute failed");
      return st;
    }
    ++s.last_passes;
    int32_t id = 0;
    ggml_backend_tensor_get(g.argmax, &id, 0, sizeof(int32_t));
    // The end token is dropped rather than appended, so it never becomes the input of a further
    // step.
    if (id == m.eos_id) break;
    generated.push_back(id);
  }
  return ORLAY_OK;
}

// Each round feeds the last committed token plus t guessed tokens through one graph of K = t+1
// rows, then keeps the model's own predictions for as long as the guesses matched them. A
// committed token is therefore a prediction made from correct input, and a bad guess costs speed
// but not correctness. It needs the same prefilled cache as greedy, with t extra slots at the end.
orlay_status speculative(Session& s, const Model& m, SessionGraph& sg, const std::vector<int32_t>& prompt,
                         int32_t n_audio, int32_t t, std::vector<int32_t>& generated) {
  const Hparams& hp = m.hparams;
  const size_t H = static_cast<size_t>(hp.dec_hidden_size);
  const int32_t K = t + 1;
  const auto P = static_cast<int32_t>(prompt.size());
  // A round starting at the last position, n_audio-1, still reads K rows of audio. The t zero rows
  // appended here keep that read inside the vector.
  s.audio_embeds.resize(static_cast<size_t>(n_audio + t) * H, 0.0f);
  const VerifyGraph g = build_verify(sg.ctx(), m.weights, hp, s.kv, s.ada_scale, K, n_audio, s.flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(g.graph);
  if (sg.alloc("verify") != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: verify graph allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // An index into history is also a decoder position: the prompt fills 0 to P-1 and the prefill
  // token sits at P. The loop relies on history.size() being cur + 1 at the start of each round.
  std::vector<int32_t> history = prompt;
  history.push_back(generated.front());
  std::unordered_map<int32_t, int32_t> last_seen;
  last_seen.reserve(static_cast<size_t>(n_audio));
  // Later duplicates overwrite earlier ones, so each prompt token ends up mapped to its last
  // position in the prompt.
  for (int32_t i = 0; i < P; ++i) last_seen[prompt[static_cast<size_t>(i)]] = i;
  int32_t cur = P;
  int32_t last = generated.front();
  if (last == m.eos_id) return ORLAY_OK;
  std::vector<int32_t> ids(static_cast<size_t>(K));
  std::vector<int32_t> positions(static_cast<size_t>(K));
  std::vector<int32_t> draft(static_cast<size_t>(t));
  std::vector<int32_t> predicted(static_cast<size_t>(K));
  std::vector<uint16_t> mask(static_cast<size_t>(K) * static_cast<size_t>(n_audio));
  bool ended = false;
  while (cur < n_audio && !ended) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const auto found = last_seen.find(last);
    // Guess j copies the history entry j+1 places after the recorded position. With prompt 5, 7,
    // 9, a first token 5 and t=4, position 0 is found and the guesses are 7, 9, 5 and then the
    // filler, because history ends there. An unknown token gives fillers throughout.
    for (int32_t j = 0; j < t; ++j) {
      int32_t d = kDraftFiller;
      if (found != last_seen.end()) {
        const int64_t at = int64_t{found->second} + 1 + j;
        if (at < static_cast<int64_t>(history.size())) d = history[static_cast<size_t>(at)];
      }
      draft[static_cast<size_t>(j)] = d;
    }
    // Row 0 carries the committed token and row r carries guess r-1, so row r predicts the token
    // that guess r claims to be.
    ids[0] = last;
    std::copy(draft.begin(), draft.end(), ids.begin() + 1);
    for (int32_t r = 0; r < K; ++r) positions[static_cast<size_t>(r)] = cur + r;
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + static_cast<size_t>(cur) * H, 0,
                            static_cast<size_t>(K) * H * sizeof(float));
    // The cache holds n_audio + t + 1 slots, so every verify row lands inside it.
    if (!causal_lm::upload_positions(g.positions, g.kv_idx, positions.data(), K, s.kv.n_ctx)) {
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
    // Each row gets its own causal view: row r sees slots 0 to cur+r, which includes the guesses
    // before it but none after. Stale entries from guesses rejected in an earlier round lie at or
    // beyond the new cur, so they are hidden until this round's rows replace them. The mask is
    // refilled in full because cur moves by a varying amount.
    std::fill(mask.begin(), mask.end(), kF16MinusInf);
    for (int32_t r = 0; r < K; ++r) {
      // Rows past the end of the audio would open more slots than the mask is wide and spill into
      // the next row, so they are clamped. Their predictions are never committed.
      const int32_t open = std::min(cur + r, n_audio - 1);
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r) * n_audio, open + 1, kF16Zero);
    }
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
    if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
      if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: verify compute failed");
      return st;
    }
    ++s.last_passes;
    ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));
    // Counts the leading guesses the model agrees with. Accepting guess a makes row a+1 usable,
    // and that row predicts position cur+2+a, hence the bound against n_audio. With guesses 7, 9,
    // 4 and predictions 7, 9, 8, 1, two are accepted.
    int32_t accepted = 0;
    while (accepted < t && predicted[static_cast<size_t>(accepted)] == draft[static_cast<size_t>(accepted)] &&
           cur + 2 + accepted <= n_audio) {
      ++accepted;
    }
    int32_t committed = 0;
    // Commits one token more than was accepted, since the row after the last matching guess also
    // had correct input. In the example above 7, 9 and 8 are committed in one pass, and the 1 is
    // dropped because it followed the wrong guess 4. Position n_audio is the last that may be
    // filled, the same limit greedy reaches.
    for (int32_t j = 0; j <= accepted; ++j) {
      if (cur + 1 + j > n_audio) break;
      const int32_t id = predicted[static_cast<size_t>(j)];
      if (id == m.eos_id) {
        ended = true;
        break;
      }
      history.push_back(id);
      generated.push_back(id);
      last_seen[id] = cur + 1 + j;
      ++committed;
    }
    last_seen[last] = cur;
    // Without a commit cur would not advance and the loop would repeat the same round. An end
    // token in row 0 leads here.
    if (committed == 0) {
      if (!ended) {
        engine_log(ORLAY_LOG_DEBUG,
                   "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking", cur,
                   n_audio, predicted[0]);
      }
      break;
    }
    // Restores the link between history and cur: the newest token has been predicted but not yet
    // fed, so it becomes row 0 of the next round.
    cur = static_cast<int32_t>(history.size()) - 1;
    last = history.back();
  }
  return ORLAY_OK;
}

// Replays the finished transcript in one full-length forward pass so that intermediate tensors can
// be dumped for all positions at once. It overwrites the decoder cache and the current graph, so
// it must run after decoding is done.
orlay_status dump_pass(Session& s, const Model& m, SessionGraph& sg, const std::vector<int32_t>& prompt,
                       const std::vector<int32_t>& generated, int32_t n_audio) {
  const Hparams& hp = m.hparams;
  const auto P = static_cast<int32_t>(prompt.size());
  std::vector<int32_t> ids = prompt;
  ids.insert(ids.end(), generated.begin(), generated.end());
  // Brings the sequence to exactly one token per audio position. A short transcript is padded with
  // the filler, while one that ran to the end holds n_audio + 1 tokens and loses its last, which
  // has no audio row to pair with.
  ids.resize(static_cast<size_t>(n_audio), kDumpFiller);
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  if (sg.begin(kTensors, kPrefillNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // The final argument differs from the one in run_offline: here logits are read back for each of
  // the n_audio rows, there for a single row.
  const PrefillGraph g = build_prefill(sg.ctx(), m.weights, hp, s.kv, s.ada_scale, n_audio, s.flash_decoder, true);
  if (g.graph == nullptr || g.logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(g.graph);
  if (sg.alloc("tail-forward") != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  std::vector<int32_t> positions(static_cast<size_t>(n_audio));
  for (int32_t i = 0; i < n_audio; ++i) positions[static_cast<size_t>(i)] = i;
  std::vector<uint16_t> mask(static_cast<size_t>(n_audio) * static_cast<size_t>(n_audio));
  causal_lm::build_prefill_mask(mask.data(), n_audio, n_audio, 0);
  ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  // Uploads n_audio rows by explicit size, because a speculative run leaves t extra zero rows in
  // audio_embeds.
  ggml_backend_tensor_set(g.audio, s.audio_embeds.data(), 0,
                          static_cast<size_t>(n_audio) * static_cast<size_t>(hp.dec_hidden_size) * sizeof(float));
  causal_lm::upload_positions(g.positions, nullptr, positions.data(), n_audio, s.kv.n_ctx);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: teacher-forced dump compute failed");
    return st;
  }
  dump_if("dec.token_emb", g.token_emb, "dec");
  dump_if("dec.audio_injected", g.audio_injected, "dec");
  for (ggml_tensor* b : {g.block0, g.block_mid, g.block_last}) dump_named_tensor(b, "dec");
  dump_if("dec.out_before_head", g.out_before_head, "dec");
  const auto V = static_cast<size_t>(hp.vocab_size);
  std::vector<float> logits(V * static_cast<size_t>(n_audio));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  const int64_t shape[1] = {hp.vocab_size};
  // Row P-1 holds the logits that chose generated[0], and row P+7 those that follow the eighth
  // generated token. The range check drops the second one on clips too short to have that row.
  for (const auto& [row, name] : {std::pair{P - 1, "dec.logits_raw"}, std::pair{P + 7, "dec.logits_raw.gen8"}}) {
    if (row >= 0 && row < n_audio) dump_host_f32(name, logits.data() + static_cast<size_t>(row) * V, hp.vocab_size, shape, 1, "dec");
  }
  return ORLAY_OK;
}

}  // namespace

// Transposes a window of the mel from one run per bin to one run per frame. With 2 bins, 3 frames
// and input a0 a1 a2 b0 b1 b2, first=1 and count=2 give a1 b1 a2 b2. The caller must keep first +
// count within frames, as nothing is checked here.
std::vector<float> frame_major(const std::vector<float>& mel, int32_t n_mels, int32_t frames, int32_t first,
                               int32_t count) {
  std::vector<float> out(static_cast<size_t>(n_mels) * static_cast<size_t>(count));
  for (int32_t t = 0; t < count; ++t) {
    for (int32_t b = 0; b < n_mels; ++b) {
      out[static_cast<size_t>(t) * static_cast<size_t>(n_mels) + static_cast<size_t>(b)] =
          mel[static_cast<size_t>(b) * static_cast<size_t>(frames) + static_cast<size_t>(first + t)];
    }
  }
  return out;
}

// Leaves the session with an empty cache of at least the requested number of slots. A large enough
// cache is kept and just cleared. Otherwise the size doubles from 2048, so 5000 positions give
// 8192 slots, and clips of similar length can share one allocation.
orlay_status ensure_decoder_cache(Session& s, int32_t positions, const char* message) {
  const Model& m = s.vm();
  const Hparams& hp = m.hparams;
  if (s.kv.k == nullptr || s.kv.n_ctx < positions) {
    int64_t size = 2048;
    while (size < positions) size *= 2;
    // The old cache is released before the new one is requested, so the two never occupy memory
    // together. If the allocation then fails, the session has lost its old cache too.
    causal_lm::kv_free(s.kv);
    // The doubling runs in 64 bits so it cannot wrap. The range test comes first and stops the
    // narrowing cast below from seeing a value that does not fit.
    if (size > INT32_MAX ||
        !causal_lm::kv_init(s.kv, m.store.backends.primary, static_cast<int32_t>(size), hp.dec_n_kv_heads,
                            hp.dec_head_dim, hp.dec_n_layers, causal_lm::kv_element_type(s.kv_type))) {
      engine_log(ORLAY_LOG_ERROR, "%s", message);
      return ORLAY_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_used = 0;
  return ORLAY_OK;
}

// Runs the stages in order on one SessionGraph: mel, encoder, prompt prefill, token decoding.
// Results pass between stages through host memory and the session's cache. text, raw_text and the
// optional tokens are written after every stage has succeeded, so an error return leaves those
// outputs untouched.
orlay_status run_offline(Session& s, const Model& m, const float* samples, int32_t n, int32_t delay, bool dump,
                         int32_t t_draft, std::string& text, std::vector<int32_t>* tokens) {
  const Hparams& hp = m.hparams;
  if (!m.frontend.has_value()) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const int64_t t0 = engine_now_us();
  const uint64_t padded = padded_length(m, static_cast<uint64_t>(n), delay);
  // The buffer starts as silence and the clip is copied in after L samples, so whatever follows
  // the clip is the right padding.
  std::vector<float> buffer(padded, 0.0f);
  const auto L = static_cast<size_t>(m.n_left_pad * samples_per_token(m));
  std::copy_n(samples, n, buffer.begin() + static_cast<std::ptrdiff_t>(L));
  int32_t n_mels = 0;
  int32_t frames = 0;
  if (const orlay_status st = m.frontend->compute(buffer.data(), buffer.size(), s.mel, n_mels, frames, s.n_threads);
      st != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)", orlay_status_string(st));
    return st;
  }
  if (n_mels != hp.enc_num_mel_bins) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
    return ORLAY_ERR_GGUF_LOAD;
  }
  const int64_t t1 = engine_now_us();
  s.features_us = static_cast<uint64_t>(t1 - t0);
  if (dump) {
    const int64_t shape[2] = {n_mels, frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }
  // The frontend's layout is kept in s.mel, and the graph gets a transposed copy.
  const std::vector<float> mel = frame_major(s.mel, n_mels, frames, 0, frames);

  SessionGraph sg(s, m.store.backends.backends, "voxtral_realtime run");
  if (sg.begin(kTensors, kEncoderNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const EncoderGraph eg = build_encoder(sg.ctx(), m.weights, hp, frames, s.flash_encoder);
  if (eg.graph == nullptr || eg.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(eg.graph);
  if (sg.alloc("encoder") != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: encoder graph allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(eg.mel, mel.data(), 0, mel.size() * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(eg.t_enc));
  for (int32_t i = 0; i < eg.t_enc; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(eg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  std::vector<uint16_t> mask;
  sliding_mask(mask, eg.t_enc, eg.t_enc, 0, 0, hp.enc_sliding_window);
  ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
    if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: encoder compute failed");
    return st;
  }
  if (dump) {
    for (size_t i = 0; i < eg.block_outs.size(); ++i) {
      const std::string name = "enc.block." + std::to_string(i) + ".out";
      dump_tensor(name.c_str(), eg.block_outs[i], "enc.block");
    }
    dump_tensor("enc.embedder.out", eg.stem_out, "enc");
    dump_tensor("enc.out", eg.enc_out, "enc");
    dump_tensor("proj.out", eg.output, "proj");
  }
  const int32_t n_audio = eg.n_tokens;
  const auto H = static_cast<size_t>(hp.dec_hidden_size);
  // Resizing to exactly n_audio rows also drops zero rows left by an earlier speculative run. From
  // here on prefill, both decoders and the dump pass read the audio from this host copy.
  s.audio_embeds.resize(static_cast<size_t>(n_audio) * H);
  ggml_backend_tensor_get(eg.output, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  const int64_t t2 = engine_now_us();
  s.encode_us = static_cast<uint64_t>(t2 - t1);

  if (const orlay_status st = compute_ada_scale(s, m, delay); st != ORLAY_OK) return st;
  const std::vector<int32_t> prompt = build_prompt(m, delay);
  const auto P = static_cast<int32_t>(prompt.size());
  // Each decoder position consumes one audio token, so at least one must remain after the prompt
  // or there is nothing to decode.
  if (P >= n_audio) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // The extra position accounts for the token predicted from the last audio row. The sum is
  // widened first so that it cannot overflow.
  if (static_cast<int64_t>(n_audio) + 1 > hp.dec_max_position_embeddings) {
    engine_log(ORLAY_LOG_ERROR,
               "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
               "orlay_capabilities.max_audio_ms.",
               n_audio + 1, hp.dec_max_position_embeddings);
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }
  // Verify rows reach t slots past n_audio.
  if (const orlay_status st = ensure_decoder_cache(s, n_audio + 1 + t_draft,
                                                   "voxtral_realtime run: KV cache allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  const int64_t t3 = engine_now_us();
  if (sg.begin(kTensors, kPrefillNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const PrefillGraph pg = build_prefill(sg.ctx(), m.weights, hp, s.kv, s.ada_scale, P, s.flash_decoder, false);
  if (pg.graph == nullptr || pg.logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(pg.graph);
  if (sg.alloc("prefill") != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: prefill graph allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(pg.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  // The prompt takes the first P audio rows, and decoding continues from row P.
  ggml_backend_tensor_set(pg.audio, s.audio_embeds.data(), 0, static_cast<size_t>(P) * H * sizeof(float));
  positions.resize(static_cast<size_t>(P));
  for (int32_t i = 0; i < P; ++i) positions[static_cast<size_t>(i)] = i;
  causal_lm::upload_positions(pg.positions, nullptr, positions.data(), P, s.kv.n_ctx);
  std::vector<uint16_t> causal(static_cast<size_t>(P) * static_cast<size_t>(P));
  causal_lm::build_prefill_mask(causal.data(), P, P, 0);
  ggml_backend_tensor_set(pg.mask, causal.data(), 0, causal.size() * sizeof(uint16_t));
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
    if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "voxtral_realtime run: prefill compute failed");
    return st;
  }
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The logits of the prompt's last position choose the token for position P. Both decoders expect
  // this entry to be present, and speculative reads it with front().
  std::vector<int32_t> generated = {argmax_f32(logits)};
  s.last_prefill_us = engine_now_us() - t3;
  // Counts decoder passes after prefill; each decoder adds one per successful compute.
  s.last_passes = 0;

  if (sg.begin(kTensors, kStepNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const orlay_status st = t_draft == 0 ? greedy(s, m, sg, P, n_audio, generated)
                                       : speculative(s, m, sg, prompt, n_audio, t_draft, generated);
  if (st != ORLAY_OK) return st;
  // Measured from t3, the same start as last_prefill_us, so the decode time includes the prefill
  // time. It is taken before the dump pass to keep that pass out of the figure.
  s.decode_us = static_cast<uint64_t>(engine_now_us() - t3);
  if (dump) {
    if (const orlay_status ds = dump_pass(s, m, sg, prompt, generated, n_audio); ds != ORLAY_OK) return ds;
  }
  text = tokens_to_text(m, generated);
  s.raw_text = m.tok.decode(generated.data(), static_cast<int32_t>(generated.size()));
  if (tokens != nullptr) *tokens = generated;
  return ORLAY_OK;
}

// Checks the arguments, runs the offline pipeline and publishes its text as one segment spanning
// the clip. The descriptor comparison is what makes the downcast to this architecture's Session
// valid, so it has to come first.
orlay_status run(orlay_session* session, const float* samples, int32_t n, const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n <= 0 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<Session*>(session);
  const Model& m = s.vm();
  if (m.store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  const bool dump = dump_enabled();
  std::string text;
  if (const orlay_status st = run_offline(s, m, samples, n, kOfflineDelay, dump, draft_length(&params), text);
      st != ORLAY_OK) {
    return st;
  }
  // Reached after success alone, so a failed or aborted run does not set has_result or add a
  // segment.
  s.text = text;
  s.timestamps = 0;
  s.has_result = 1;
  SegmentEntry seg;
  seg.text = text;
  seg.t0_ms = 0;
  // The end time comes from the caller's sample count, not the padded length. At 16000 Hz, 40000
  // samples give 2500 ms. Widening before the multiplication prevents overflow on long clips, and
  // the floor of 1 avoids dividing by zero.
  seg.t1_ms = static_cast<int64_t>(n) * 1000 / std::max(1, m.hparams.sample_rate);
  s.segments.push_back(std::move(seg));
  return ORLAY_OK;
}

}  // namespace orlay::voxtral_realtime
