// The parakeet family: a FastConformer encoder with a TDT, RNN-T or CTC head
// decoded greedily on the host. This module holds the model file (keys and
// tensor catalogue), the load with its weight transforms, the decoder runtime
// (LSTM predictor and joint as step graphs on the session's CPU back end),
// the four greedy decoders, the assembly of a session's result, and the
// stream hooks (cache-aware chunks with per-layer caches, or buffered windows
// re-encoded with their context).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conformer/conformer.h"
#include "decode/generation_budget.h"
#include "frontend/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"
#include "session/session.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
class GgufLoader;
class SessionGraph;
}

namespace orlay::sortformer {
struct Diarizer;
struct StreamState;
}

namespace orlay::parakeet {

inline constexpr const char* kWho = "parakeet";

enum HeadKind : int32_t { kHeadTdt = 0, kHeadRnnt = 1, kHeadCtc = 2 };
enum AttContextStyle : int32_t { kStyleRegular = 0, kStyleChunkedLimited = 1, kStyleChunkedLimitedWithRc = 2 };
enum ConvNormType : uint8_t { kConvBatchNorm = 0, kConvLayerNorm = 1 };

struct ContextPair {
  int32_t left = -1;
  int32_t right = -1;
  bool operator==(const ContextPair&) const = default;
};

// Everything that fixes one model's geometry and behaviour, read once at load.
struct ParakeetHparams {
  int32_t head_kind = kHeadTdt;
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
  bool use_bias = false;
  bool xscaling = false;
  int32_t att_context_left = -1;
  int32_t att_context_right = -1;
  std::vector<ContextPair> att_context_size_choices;
  std::vector<int32_t> att_chunk_left_choices;
  std::vector<int32_t> att_chunk_chunk_choices;
  std::vector<int32_t> att_chunk_right_choices;
  int32_t att_context_style = kStyleRegular;
  int32_t conv_context_left = -1;
  int32_t conv_context_right = -1;
  uint8_t conv_norm_type = kConvBatchNorm;
  int32_t pre_encode_cache_size = 0;
  int32_t drop_extra_pre_encoded = 0;
  int32_t sampling_frames_first = 0;
  int32_t pred_hidden = 0;
  int32_t pred_n_layers = 0;
  int32_t pred_vocab = 0;
  int32_t joint_hidden = 0;
  int32_t joint_num_extra_outputs = 0;
  std::string joint_activation;
  std::vector<int32_t> tdt_durations;
  int32_t max_symbols = 10;
  bool symbol_budget_global = false;
  bool kestrel_masking = false;
  bool has_vad = false;
  int32_t vad_hidden = 0;
  int32_t vad_context_kernel = 0;
  float vad_speech_threshold = 0.5f;
  float vad_min_speech_seconds = 0.1f;
  float vad_min_gap_seconds = 0.1f;
  float seg_max_segment_seconds = 30.0f;
  float seg_min_segment_seconds = 1.0f;
  float seg_min_pause_seconds = 0.2f;
  float seg_scan_block_seconds = 120.0f;
  std::string fe_type;
  int32_t fe_num_mels = 0;
  int32_t fe_sample_rate = 0;
  int32_t fe_n_fft = 0;
  int32_t fe_win_length = 0;
  int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  float fe_dither = 0.0f;
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 0.0f;
  int32_t n_classes = 0;  // the CTC head's class count, set by build_weights
  bool has_prompt = false;
  int32_t num_prompts = 0;
  int32_t prompt_hidden = 0;
  std::string prompt_field;
  std::string prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  int32_t prompt_auto_id = -1;
  bool has_spk_kernels = false;
  std::string spk_kernel_type;
  std::vector<int32_t> spk_kernel_layers;
  bool add_bg_spk_kernel = false;
};

// The last scan block of a long recording is at least this long; a shorter
// scan block could never hold it.
inline constexpr float kMinScanTailSeconds = 0.5f;

// One error line, then `status`.
orlay_status refuse(orlay_status status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads the stt.parakeet.* and stt.frontend.* keys. 1 for a null context; 4
// after one error line for the first key that is missing, mistyped, out of
// range or inconsistent.
orlay_status load_hparams(const gguf_context* ctx, ParakeetHparams& hp);

// Frequency width after the three stride-2 subsampling stages.
int32_t subsampled_mel_width(const ParakeetHparams& hp);

struct PredictorLayerWeights {
  ggml_tensor* wx = nullptr;
  ggml_tensor* wh = nullptr;
  ggml_tensor* bias = nullptr;
};

struct SpeakerKernelWeights {
  int32_t layer = 0;
  ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
  bool has_background = false;
  ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

// Handles into the model's weight context; null where a group is absent.
struct ParakeetWeights {
  conformer::PreEncodeWeights pre_encode;
  std::vector<conformer::ConformerLayerWeights> layers;
  ggml_tensor* pred_embed = nullptr;
  std::vector<PredictorLayerWeights> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr,
              *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
  std::vector<SpeakerKernelWeights> speaker_kernels;
  ggml_tensor *vad_proj_w = nullptr, *vad_proj_b = nullptr, *vad_ctx_w = nullptr, *vad_ctx_b = nullptr,
              *vad_out_w = nullptr, *vad_out_b = nullptr;
};

// Binds and checks every tensor the hyper-parameters call for (metadata
// only); for a CTC model sets hp.n_classes. 1 for a null context, 4 at the
// first tensor that is missing or of the wrong type or shape.
orlay_status build_weights(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w);

// ---------------------------------------------------------------- decoder runtime

// F32 weights of the transducer head in a CPU buffer of their own.
class HeadBuffer {
 public:
  HeadBuffer() = default;
  HeadBuffer(const HeadBuffer&) = delete;
  HeadBuffer& operator=(const HeadBuffer&) = delete;
  ~HeadBuffer() { reset(); }
  // A metadata context for n tensors (replacing what was held).
  ggml_context* begin(size_t n_tensors);
  // Allocates the context's tensors on the CPU; false when it cannot.
  bool allocate();
  void reset() noexcept;
  bool ready() const { return buffer_ != nullptr; }

 private:
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
};

struct PredictorLayer {
  std::vector<float> wx, wh, bias;  // host copies, emptied once uploaded
  ggml_tensor* wx_t = nullptr;      // [hidden, 4·hidden]: torch's weight_ih, gates i, f, g, o
  ggml_tensor* wh_t = nullptr;
  ggml_tensor* bias_t = nullptr;  // [4·hidden]: bias_ih + bias_hh
};

struct PredictorRuntime {
  int32_t hidden = 0;
  int32_t vocab = 0;
  std::vector<float> embedding;  // vocab rows of hidden values
  std::vector<PredictorLayer> layers;
  HeadBuffer buffer;
  bool ready = false;
};

struct JointRuntime {
  int32_t enc_dim = 0;
  int32_t pred_dim = 0;
  int32_t hidden = 0;
  int32_t n_out = 0;
  std::string activation;
  std::vector<float> enc_w, enc_b;  // host copies, emptied once uploaded
  // The per-call products run on the host: F16 rows where the file holds
  // F16 (the same values, half the memory read), F32 rows otherwise.
  std::vector<float> pred_w, pred_b, out_w, out_b;
  std::vector<ggml_fp16_t> pred_w16, out_w16;
  HeadBuffer buffer;
  ggml_tensor *enc_w_t = nullptr, *enc_b_t = nullptr;
  bool ready = false;
};

// The head of a model as its greedy decoders read it.
struct ParakeetDecoder {
  int32_t head_kind = kHeadTdt;
  PredictorRuntime predictor;
  JointRuntime joint;
  int32_t n_classes = 0;
  int32_t ctc_blank = -1;
  int32_t ctc_dim = 0;
  std::vector<float> ctc_w;  // n_classes rows of ctc_dim values
  std::vector<float> ctc_b;
  std::vector<int32_t> durations;
  int32_t max_symbols = 0;
  bool global_budget = false;
  int32_t blank_id = -1;  // always the last class
};

// One LSTM state: per layer h and c of hidden values.
struct LstmState {
  std::vector<std::vector<float>> h, c;
};
void reset_lstm_state(LstmState& state, int32_t n_layers, int32_t hidden);

// The tensor's values as F32 (other types through ggml's to_float); false
// after one error line.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);
// Uploads the host weights into their CPU buffer (the host copies are then
// emptied; the joint keeps the per-call ones); false when the buffer cannot
// be made.
bool upload_predictor(PredictorRuntime& p);
bool upload_joint(JointRuntime& j);

class ParakeetModel;
// Copies the head's weights to host F32 and, for the transducer heads,
// uploads the predictor and joint. 0; 4 for a size or shape mismatch or an
// unreadable tensor; 8 when a weight buffer cannot be made.
orlay_status load_decoder(const ParakeetWeights& w, const ParakeetHparams& hp, ParakeetDecoder& d);

// A graph of one decode call on the session's CPU back end, in a context and
// scheduler of its own (freed with the record).
struct StepGraphSlot {
  explicit StepGraphSlot(SessionCore& s) : session(&s) {}
  StepGraphSlot(const StepGraphSlot&) = delete;
  StepGraphSlot& operator=(const StepGraphSlot&) = delete;
  ~StepGraphSlot();
  SessionCore* session;
  ggml_context* ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  size_t sched_size = 0;
};

struct PredictorGraph {
  explicit PredictorGraph(SessionCore& s) : slot(s) {}
  StepGraphSlot slot;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* x = nullptr;
  std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;
  int32_t hidden = 0;
  int32_t n_layers = 0;
  int32_t n_threads = 1;
  bool built = false;
};

// One decode's joint calls: two products of one column each, cheaper on the
// host than as a graph; the scratch and the session whose abort they obey.
struct JointCall {
  explicit JointCall(SessionCore& s) : session(&s) {}
  SessionCore* session;
  std::vector<float> z;  // [hidden]
  bool ready = false;
};

// Builds the LSTM step graph of every layer.
bool set_decoder_threads(PredictorGraph& g, const PredictorRuntime& p, int32_t n_threads);
// Sizes the call's scratch; false when the joint is not loaded.
bool prepare_joint(JointCall& call, const JointRuntime& j);
// joint.enc applied to every frame: n_frames rows of j.hidden values.
orlay_status project_encoder(const JointRuntime& j, SessionCore& session, const float* enc, int32_t n_frames,
                             int32_t dim, int32_t n_threads, std::vector<float>& out);
// One LSTM step from `in` into `out` on `token`'s embedding (zeros for -1);
// `top` receives out's top-layer h. 0, 13 aborted, 8 failed.
orlay_status run_predictor(const PredictorRuntime& p, PredictorGraph& g, int32_t token, const LstmState& in,
                           LstmState& out, std::vector<float>& embed_scratch, const float** top);
// One joint evaluation; `logits` grows to n_out. Log-probabilities while
// dumping, raw logits otherwise. 0, 13 aborted, 1 before prepare_joint.
orlay_status run_joint(const JointRuntime& j, JointCall& call, const float* enc_frame, const float* pred,
                       std::vector<float>& logits);

// ---------------------------------------------------------------- greedy decoders

struct DecodedStep {
  int32_t token = 0;
  float confidence = 0.0f;
  int32_t frame = 0;
  int32_t duration = 0;
};

// Index of the first largest of n values; 0 for n < 2 (the core's).
using orlay::argmax_first;
// 1 - H / ln(n) of the softmax of n logits; 1 when ln(n) <= 0.
float entropy_confidence(const float* logits, int32_t n);

// The decoders append to `out` and never clear it. 0 (also when the global
// symbol budget is spent); 1 bad input; 8 a graph failure or the iteration
// cap of a per-frame decode; 13 aborted. n_threads <= 0: up to 8.
orlay_status decode_tdt(const ParakeetDecoder& d, orlay_session& session, const float* enc, int32_t n_frames,
                        int32_t dim, int32_t n_threads, std::vector<DecodedStep>& out);
orlay_status decode_rnnt(const ParakeetDecoder& d, orlay_session& session, const float* enc, int32_t n_frames,
                         int32_t dim, int32_t n_threads, std::vector<DecodedStep>& out);
orlay_status decode_ctc(const ParakeetDecoder& d, const float* enc, int32_t n_frames, int32_t dim, int32_t n_threads,
                        std::vector<DecodedStep>& out);
// One streaming chunk; `state` and `last_token` carry over between chunks
// and change only on success. 2 for a head that is not RNN-T; 8 at the
// iteration cap.
orlay_status decode_rnnt_stream(const ParakeetDecoder& d, orlay_session& session, const float* enc, int32_t n_frames,
                                int32_t dim, LstmState& state, int32_t& last_token, int64_t frame_offset,
                                int32_t n_threads, std::vector<DecodedStep>& out);

// ---------------------------------------------------------------- encoder graphs

// Sequence lengths before the three stride-2 subsampling stages and after each.
struct SubsampledLengths {
  int32_t before = 0;
  int32_t after1 = 0;
  int32_t after2 = 0;
  int32_t after3 = 0;
};

// The per-layer caches of one streaming chunk: inputs set by the caller,
// outputs filled by the builder. K/V outputs only in key-value mode.
struct StreamCacheIO {
  std::vector<ggml_tensor*> channel_in;  // [d_model, L_c]
  std::vector<ggml_tensor*> time_in;     // [L_t, d_model]
  std::vector<ggml_tensor*> channel_out;
  std::vector<ggml_tensor*> time_out;
  std::vector<ggml_tensor*> k_in, v_in;  // optional, [d_model, L_c]
  std::vector<ggml_tensor*> k_out, v_out;
  std::vector<ggml_tensor*> pos_proj;  // optional, [head_dim, n_pos, n_heads]
  int32_t pos_proj_len = -1;
};

// The window of one buffered streaming step: left context, chunk and right
// context in encoder frames, and the frames of the window that hold audio.
struct BufferedWindow {
  int32_t left = 0;
  int32_t chunk = 0;
  int32_t right = 0;
  int32_t frames_with_audio = 0;
};

// What an encoder builder made; a tensor is null when it was not made, and a
// null graph means the build failed.
struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* chunked_mask_in = nullptr;
  bool blocked_layout = false;
  ggml_tensor* conv_pad_mask_in = nullptr;
  ggml_tensor* attn_pad_mask_in = nullptr;
  ggml_tensor* prompt_one_hot_in = nullptr;
  conformer::PreEncodeMasks stage_masks;
  ggml_tensor* spk_mask_in = nullptr;
  ggml_tensor* bg_mask_in = nullptr;
  ggml_tensor* mt_keep_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_ff1 = nullptr;
  ggml_tensor* block0_attn = nullptr;
  ggml_tensor* block0_conv = nullptr;
  ggml_tensor* block0_ff2 = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  int32_t mid_index = -1;
  int32_t last_index = -1;
  ggml_tensor* final = nullptr;
  std::vector<ggml_tensor*> layer_outputs;
  ggml_tensor* prompted = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> subblock_taps;
  ggml_cgraph* graph = nullptr;
};

struct VadGraph {
  ggml_tensor* mel_in = nullptr;
  conformer::PreEncodeMasks stage_masks;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* proj = nullptr;
  ggml_tensor* ctx = nullptr;
  ggml_tensor* prob = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Attention precision codes of the encoder graph.
inline constexpr int32_t kPrecisionAuto = conformer::kFlashKvAuto;

// Graph nodes of an encoder of n_layers layers: room for the layers and for
// a head a caller appends (the embedded diarizer's), never below 8192.
size_t encoder_graph_nodes(int32_t n_layers);
// Metadata tensors of such a graph.
size_t encoder_graph_tensors(int32_t n_layers);

// The block record of one bound layer: the folded BatchNorm, or
// conv.bn.weight / bias as the LayerNorm of a layer_norm model.
conformer::ConformerBlockWeights to_block_layout(const conformer::ConformerLayerWeights& layer);

// Adds the layer-0 speaker kernels to x [d, T]; masks [1, T] or null.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const ParakeetWeights& w,
                                    const ParakeetHparams& hp, ggml_tensor* spk_mask, ggml_tensor* bg_mask);

// The offline encoder over n_utts utterances of n_mel_frames frames.
// `lengths` (one utterance) gives the convolution padding mask of a window;
// `length_masks` asks for the padding masks of a batch (or of a kestrel
// model); `speaker_kernels` for the speaker inputs and `kept` > 0 for the
// kept-frame gather.
EncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                 int32_t n_mel_frames, int32_t precision, const char* backend_name,
                                 const SubsampledLengths* lengths, int32_t n_utts, bool length_masks,
                                 bool speaker_kernels, int32_t kept, const BufferedWindow* window = nullptr);

// The cache-aware encoder of one chunk of n_mel_chunk_frames mel frames; the
// first drop_extra subsampled frames are cut. Key-value caches are used when
// offered and dumps are off, else the layer-input caches.
EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                        int32_t n_mel_chunk_frames, int32_t drop_extra, StreamCacheIO& cache_io,
                                        int32_t precision, const char* backend_name, bool speaker_kernels);

// The voice-activity head on the subsampled features: "vad.prob" [1, T].
VadGraph build_vad_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                         int32_t n_mel_frames, const char* backend_name);

// ---------------------------------------------------------------- model and session

// Owns what promote_conv_pw_f32 makes.
struct PromotedWeights {
  PromotedWeights() = default;
  PromotedWeights(const PromotedWeights&) = delete;
  PromotedWeights& operator=(const PromotedWeights&) = delete;
  ~PromotedWeights();
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

class ParakeetModel : public orlay_model {
 public:
  ParakeetModel();
  ~ParakeetModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  ParakeetHparams hparams;
  ParakeetWeights weights;
  WeightStore store;  // weight context and buffer, folded BatchNorm, back ends
  PromotedWeights promoted;
  std::optional<MelFrontend> frontend;
  ParakeetDecoder decoder;
  std::unique_ptr<sortformer::Diarizer> diarizer;  // a speaker diarizer carried in the file
};

// The cache-aware stream's graph kept between chunks while its shape keys
// stay the same; it lives in the session's compute context.
struct GraphMemo {
  ggml_cgraph* graph = nullptr;
  EncoderGraph tensors;
  std::vector<ggml_tensor*> channel_out, time_out, k_out, v_out;
  int32_t input_frames = -1;
  int32_t drop = -1;
  int32_t pos_len = -1;
  int32_t precision = -1;
  bool supervised = false;
  bool valid = false;
};
void reset_graph_memo(GraphMemo& memo);

// The ggml contexts and buffers of a stream's caches and positional
// projections, freed with the record; a move leaves the source empty.
struct StreamCacheBuffers {
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer_t cache_buf = nullptr;
  ggml_context* pos_proj_ctx = nullptr;
  ggml_backend_buffer_t pos_proj_buf = nullptr;

  StreamCacheBuffers() = default;
  StreamCacheBuffers(StreamCacheBuffers&& other) noexcept;
  StreamCacheBuffers& operator=(StreamCacheBuffers&& other) noexcept;
  ~StreamCacheBuffers() { release(); }
  void release() noexcept;
};

// One cache-aware stream: the encoder's per-layer caches, where the stream
// stands, the decoder's carried state, the decoded steps and the stream's run
// parameters. The session holds its own; the multi-speaker run keeps one per
// speaker and swaps it with the session's whole, so a member added here goes
// with its stream.
struct CacheAwareStream : StreamCacheBuffers {
  orlay_run_params run_params{};
  std::vector<ggml_tensor*> cache_last_channel, cache_last_time, cache_last_k, cache_last_v;
  std::vector<ggml_tensor*> pos_proj_cache;
  int32_t pos_proj_len = -1;
  int32_t channel_len = 0;
  int64_t mel_consumed = 0;
  int64_t samples_trimmed = 0;
  int32_t ctx_left = 0, ctx_right = 0;
  int32_t first_chunk_frames = 0, shift_frames = 0, first_input_frames = 0, steady_input_frames = 0;
  int32_t first_drop = 0, steady_drop = 0;
  bool first_chunk = true;
  int32_t chunk_index = 0;
  bool caches_ready = false;
  // The streaming decoder's carried state (a buffered stream's too).
  LstmState stream_state;
  int32_t stream_last_token = -1;
  int64_t stream_frames = 0;
  // Decoded steps; an offline run leaves its own here.
  std::vector<DecodedStep> steps;
};

// The session's own cache-aware stream is its CacheAwareStream base: swapped
// as one record, read as the session's members.
class ParakeetSession : public orlay_session, public CacheAwareStream {
 public:
  ParakeetSession();
  ~ParakeetSession() override;
  void on_release() override;

  // The decoder's state, not the core's stream phase.
  using CacheAwareStream::stream_state;

  // Streaming, both modes.
  std::vector<float> pcm;
  int64_t samples_fed = 0;
  bool buffered_mode = false;
  // The cache-aware stream's graph, kept over the session's compute context.
  GraphMemo graph_memo;
  // Buffered streaming: the window in encoder frames and samples.
  int32_t win_left_frames = 0, win_chunk_frames = 0, win_right_frames = 0;
  int32_t win_left_samples = 0, win_chunk_samples = 0, win_right_samples = 0;
  int64_t audio_taken = 0, held_left = 0, cur_chunk = 0, held_right = 0;
  bool started = false;
  int32_t step_index = 0;

  ggml_tensor* enc_out = nullptr;  // of the last encoder graph, valid with the compute context
  std::vector<float> mel;
  std::vector<float> encoded;  // host encoder output, frame-major
  std::vector<float> pos_emb;  // the last graph's positional rows
  // The embedded diarizer's stream state of the last multi-speaker run.
  std::unique_ptr<sortformer::StreamState> diarizer_stream;

  const ParakeetModel& parakeet_model() const { return *static_cast<const ParakeetModel*>(model); }
};

// The stand-in record the registry serves until the encoder runs; the load
// hook stamps models with it.
extern const ArchDescriptor descriptor;

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out);
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
// Folds each layer's BatchNorm into slots kBnScale / kBnShift.
orlay_status fuse_batch_norm(ParakeetModel& model);
// F16 pointwise-convolution weights become F32 on a CPU primary.
orlay_status promote_conv_pw(ParakeetModel& model);
// Whether the model streams: only an RNN-T head with a streaming attention
// style and usable contexts.
bool streams(const ParakeetHparams& hp);

// ---------------------------------------------------------------- offline runs

// What one offline pass is told about its target speaker (the multi-speaker
// run makes one per speaker).
struct MultitalkerMask {
  uint8_t use_speaker_kernels = 1;  // 0: mask the mel features instead
  float threshold = 0.5f;           // a frame is the speaker's above this activity
  float fill_value = 0.0f;          // written into mel cells that are exactly 0 when masking
  std::vector<float> speaker_activity;  // per encoder frame
  std::vector<float> background;        // per encoder frame: another speaker is active
  std::vector<int32_t> keep_frames;     // encoder frames the graph keeps; may be empty
};

// The run hook: multi-speaker, long-form or one pass.
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
// The batch hook: one encoder graph over the padded batch, or utterance by
// utterance when one needs the long-form run or a feature step fails.
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);

// Sets an allocated graph input from host values (nothing for a null or
// unallocated input).
void upload_values(ggml_tensor* t, const std::vector<float>& values);
// The graph's attention precision from the session's KV type.
int32_t attention_precision(const orlay_session& s);
// Replaces the session's compute context with one sized for an encoder of
// n_layers layers; ORLAY_ERR_OUT_OF_MEMORY when ggml cannot make it.
orlay_status begin_encoder_graph(ParakeetSession& s, SessionGraph& sg, int32_t n_layers);

// True for a model with a voice-activity head and more samples than one segment.
bool needs_long_form(const ParakeetModel& model, int64_t n_samples);
// One pass: features, encoder graph, greedy decode, result.
orlay_status run_single(ParakeetSession& session, const ParakeetModel& model, const float* samples, int32_t n_samples,
                        const orlay_run_params& params, const MultitalkerMask* mask);
// Decodes n_frames frames of dim values with the model's head and assembles
// the session's result; `utterance` >= 0 suffixes the dump name with ".b<i>".
orlay_status decode_encoder_output(ParakeetSession& session, const ParakeetModel& model,
                                   const orlay_run_params& params, const float* enc, int32_t n_frames, int32_t dim,
                                   int32_t utterance, const char* dump_name);
// The prompt index of a language (auto id or the first entry for none); -1.
int32_t prompt_id_for_language(const ParakeetHparams& hp, const char* language);
SubsampledLengths subsampled_lengths(const ParakeetHparams& hp, int64_t n_samples, int32_t n_mel_frames);
// Writes the graph's length masks for utterances of the given lengths;
// `valid` receives min(T_enc, after3) per utterance.
void fill_length_masks(const EncoderGraph& g, const std::vector<SubsampledLengths>& lengths,
                       const std::vector<int32_t>& mel_lengths, int32_t t_enc, std::vector<int32_t>& valid);
// Host values of the graph's inputs.
void fill_stage_mask(ggml_tensor* input, int32_t n_utts, const std::vector<SubsampledLengths>& lengths, int stage);
void fill_halving_mask(ggml_tensor* input, int32_t n_utts, const std::vector<int32_t>& mel_lengths, int halvings);
void fill_supervision_input(ggml_tensor* input, const std::vector<float>& activity, float default_value,
                            int32_t t_pre, int32_t kept, int32_t t_in, const std::vector<int32_t>& keep);
// The relative positions of the graph's "pos_emb.in" rows: row r holds p0 - r.
int32_t pos_emb_start(const ParakeetHparams& hp, const EncoderGraph& g);
std::vector<float> pos_emb_values(int32_t d_model, int32_t rows, int32_t p0);
// The chunked-attention mask over T encoder frames: blocked [W, C, 1, chunks]
// or full [n, n] over the mask's first extent n (0 open, -inf closed).
std::vector<float> chunked_mask_values(const ParakeetHparams& hp, int32_t t, bool blocked, int32_t full_extent);
// Writes the graph's prompt input for the run's language: 10 after one line
// (starting with `who`) for a language outside the prompt dictionary.
orlay_status upload_prompt(const ParakeetHparams& hp, const EncoderGraph& g, const char* language, int32_t n_utts,
                           const char* who);
// P x T x B zeros with 1 at each utterance's prompt id (ids[0] beyond the
// list); false for an empty list or an id outside [0, P).
bool fill_prompt_onehot(std::vector<float>& out, int32_t p, int32_t t, int32_t b, const std::vector<int32_t>& ids);

// ---------------------------------------------------------------- streaming

// Stream extension records (little-endian) and their tags.
inline constexpr uint32_t kTagPkst = 0x54534B50;  // "PKST"
inline constexpr uint32_t kTagPkbs = 0x53424B50;  // "PKBS"
inline constexpr uint64_t kPkstMinSize = 24;
inline constexpr uint64_t kPkbsMinSize = 32;
struct orlay_parakeet_stream_ext {
  uint64_t struct_size;
  uint32_t tag;
  uint32_t reserved0;
  int32_t att_context_right;  // -1: the model's default; else a right context of the model's menu
  uint32_t reserved1;
};
struct orlay_parakeet_buffered_ext {
  uint64_t struct_size;
  uint32_t tag;
  uint32_t reserved0;
  int32_t left_ms;  // -1: the model's default
  int32_t chunk_ms;
  int32_t right_ms;
  uint32_t reserved1;
};

// The stream hooks. A stream's features come from the front end over the
// buffered audio; with per_feature normalisation those statistics span the
// whole buffer, so a streamed transcript equals the offline one only with
// normalisation "none".
orlay_status stream_validate(orlay_session* session, const orlay_run_params& run_params,
                             const orlay_stream_params& stream_params);
orlay_status stream_begin(orlay_session* session, const orlay_run_params& run_params,
                          const orlay_stream_params& stream_params);
orlay_status stream_feed(orlay_session* session, const float* samples, int32_t n_samples, orlay_feed_result* result);
orlay_status stream_finalize(orlay_session* session, orlay_feed_result* result);
void stream_reset(orlay_session* session);
bool ext_supported(const orlay_model* model, int32_t kind, uint32_t tag);

orlay_status resolve_att_context_right(const ParakeetModel& model, const orlay_stream_params& sp, int32_t& left,
                                       int32_t& right);
orlay_status resolve_buffered_window(const ParakeetModel& model, const orlay_stream_params& sp, int32_t& l,
                                     int32_t& c, int32_t& r);
int32_t menu_max(const std::vector<int32_t>& menu);
void reset_stream_decoder(ParakeetSession& session, const ParakeetModel& model);
void stream_build_result(ParakeetSession& session, const ParakeetModel& model);
// Mel frames the front end needs past a chunk's last frame before its
// features no longer depend on the end padding.
int32_t readiness_margin_frames(const ParakeetHparams& hp);

// The keys a cache-aware stream's chunking comes from: the subsampling factor
// S, the right context in encoder frames, the first chunk's mel frames beyond
// S per frame of right context, a later chunk's pre-encode context in mel
// frames and the subsampled frames it drops.
struct ChunkKeys {
  int32_t subsampling = 0, right = 0, first_extra = 0, pre = 0, drop = 0;
};
// The model's streaming keys with right context `right`. As stored for the
// multi-speaker run and its diarizer; with `stand_ins` (the session's own
// stream) a key at 0 or below gives way: one extra first frame, a context of
// S + 1 frames and a drop that covers that context.
ChunkKeys stream_chunk_keys(const ParakeetHparams& hp, int32_t right, bool stand_ins);

// In mel frames: the first chunk has no pre-encode context and drops nothing;
// each later chunk brings `shift` new frames, starts `pre` frames early and
// drops its first `drop` subsampled frames.
struct ChunkGeometry {
  int64_t first = 0;
  int64_t shift = 0;
  int32_t pre = 0;
  int32_t drop = 0;
};
// 64-bit: the keys come from the model file unbounded.
ChunkGeometry chunk_geometry(const ChunkKeys& k);

// The chunk geometry of a cache-aware stream with right context `right`; 1
// after one error line for a geometry beyond the engine's limit.
orlay_status set_chunk_geometry(ParakeetSession& session, const ParakeetHparams& hp, int32_t right);

// Cache-aware step.
orlay_status init_caches(ParakeetSession& session, const ParakeetModel& model);
orlay_status stream_step(ParakeetSession& session, const ParakeetModel& model, const float* mel, int32_t n_in_frames,
                         int32_t drop, int32_t chunk_frames, const float* speaker, const float* background,
                         int32_t n_activity);
orlay_status fill_pos_proj_cache(ParakeetSession& session, const ParakeetModel& model, int32_t n_pos);
// Keys x queries, 0 visible or -inf; the first (t_cache - channel_len) key
// slots hold no frame yet.
std::vector<float> chunk_mask_values(int32_t keys, int32_t queries, int32_t t_cache, int32_t channel_len,
                                     int32_t left, int32_t right);
std::vector<int32_t> dump_layers(int32_t n_layers);

// Buffered step.
orlay_status buffered_stream_step(ParakeetSession& session, const ParakeetModel& model, int64_t new_samples, bool final,
                                  int64_t pad_samples);
// The window's full attention mask (T x T, row = query).
std::vector<float> buffered_mask_values(int32_t t, int32_t t_expected, int32_t l, int32_t c, int32_t r);

// ---------------------------------------------------------------- long-form run

struct SegmenterConfig {
  int32_t sample_rate = 16000;
  double frame_seconds = 0.08;
  float speech_threshold = 0.5f;
  double min_speech_seconds = 0.1;
  double min_gap_seconds = 0.1;
  double max_segment_seconds = 30.0;
  double min_segment_seconds = 1.0;
  double min_pause_seconds = 0.2;
  double scan_block_seconds = 120.0;
  double tail_floor_seconds = 0.1;
  double min_tail_seconds = 0.5;
  int32_t min_vad_samples = 320;
};

struct SpeechInterval {
  double start = 0.0;
  double end = 0.0;
};

struct SpeechSegment {
  int64_t first = 0;
  int64_t count = 0;
};

// Scans samples [start, start + count) and gives its speech intervals in
// seconds from the block's start.
using ScanJob = std::function<orlay_status(int64_t start, int64_t count, std::vector<SpeechInterval>& out)>;

SegmenterConfig make_segmenter_config(const ParakeetHparams& hp);
std::vector<int64_t> make_scan_blocks(int64_t n_samples, const SegmenterConfig& c);
std::vector<SpeechInterval> probs_to_intervals(const float* probs, int64_t count, const SegmenterConfig& c);
std::vector<SpeechInterval> find_pauses(const std::vector<SpeechInterval>& speech, double total_seconds,
                                        const SegmenterConfig& c);
orlay_status segment_speech(int64_t n_samples, const SegmenterConfig& c, const ScanJob& scan,
                            std::vector<SpeechSegment>& out);
// Speech probabilities of one block through the voice-activity head.
orlay_status run_vad_head(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                          int32_t n_samples, int32_t block, std::vector<float>& probs);
orlay_status run_long_form(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                           int64_t n_samples, const orlay_run_params& params);

// ---------------------------------------------------------------- result

// Special or unknown, or a locale tag such as "<en-US>".
bool is_special_token(const Tokenizer& tok, int32_t id);
// Runs of spaces (0x20 only) become one; leading and trailing ones go.
void collapse_spaces(std::string& text);
// Milliseconds per encoder frame.
double ms_per_frame(const ParakeetHparams& hp);
// Appends a token per kept step (special tokens only with keep_special),
// timed by frame_ms per encoder frame; `kept` and `all` receive the ids.
void steps_to_tokens(const Tokenizer& tok, double frame_ms, const std::vector<DecodedStep>& steps, bool keep_special,
                     std::vector<TokenEntry>& tokens, std::vector<int32_t>& kept, std::vector<int32_t>& all);
// Turns session.steps into the session's tokens, words, one segment and
// texts (nothing when no token is kept). Always 0.
orlay_status assemble_result(ParakeetSession& session, const ParakeetModel& model, const orlay_run_params& params);

// ---------------------------------------------------------------- multi-speaker run

// One speaker's transcript on the recording's time line; indices refer to
// its own lists.
struct SpeakerResult {
  int32_t speaker = 0;  // diarizer column, 0-based
  std::vector<TokenEntry> tokens;
  std::vector<WordEntry> words;
  std::vector<SegmentEntry> segments;
  std::string raw_text;
};

inline constexpr float kSpeakerThreshold = 0.5f;
inline constexpr float kMaskFillValue = -16.6355f;

// Only "masked" itself (unset, other case or other words: kernel mode).
bool multitalker_masked_mode(const char* value);
// Diarizer columns, ascending, above the threshold somewhere in frames
// [0, n_frames).
std::vector<int32_t> active_speakers(const float* probs, int32_t n_frames, int32_t max_speakers);
// Whether column k is above the threshold in frames [lo, hi).
bool speaker_talks(const float* probs, int32_t max_speakers, int32_t k, int32_t lo, int32_t hi);
// Column k's activity, and 1 where another listed speaker is above the threshold.
std::vector<float> speaker_activity(const float* probs, int32_t n_frames, int32_t max_speakers, int32_t k);
std::vector<float> speaker_background(const float* probs, int32_t n_frames, int32_t max_speakers, int32_t k,
                                      const std::vector<int32_t>& active);
// The encoder frames an offline kernel-mode pass keeps for column k with
// chunks of c frames (the last chunk also holds frame n_frames).
std::vector<int32_t> offline_keep_frames(const float* probs, int32_t n_frames, int32_t max_speakers, int32_t k,
                                         int32_t c);
// Times of a pass over the kept frames back on the recording, P ms a frame.
int64_t remap_start_ms(int64_t t0, const std::vector<int32_t>& keep, int64_t p);
int64_t remap_end_ms(int64_t t1, const std::vector<int32_t>& keep, int64_t p);
void remap_speaker_times(SpeakerResult& r, const std::vector<int32_t>& keep, int64_t p);

// Feature-frame geometry of chunk h of a multi-speaker stream.
struct SpeakerChunk {
  int32_t start = 0;   // first new feature frame (o)
  int32_t window = 0;  // first frame handed over, pre-encode context included (u)
  int32_t end = 0;
  int32_t drop = 0;
  int32_t n_diar = 0;  // diarizer frames h*c .. h*c + n_diar - 1
  int32_t look_lo = 0, look_hi = 0;  // look window [lo, hi) of diarizer frames
};
// The model's keys as stored, with its own right context.
ChunkKeys speaker_chunk_keys(const ParakeetHparams& hp);
// The window start is clamped at frame 0.
SpeakerChunk speaker_chunk(const ChunkKeys& k, int32_t h, int32_t n_feat, int32_t n_frames);
// Masked-mode edit of a chunk of n_mels rows of `width` frames whose first
// `context` frames are pre-encode context.
void mask_speaker_chunk(float* chunk, int32_t n_mels, int32_t width, int32_t context, int32_t first_diar,
                        int32_t subsampling, const std::vector<float>& activity);
// The compatibility background: positions 0 .. m-1 of the speakers talking
// in the look window stand for columns.
std::vector<float> compat_background(const float* probs, int32_t max_speakers, const std::vector<int32_t>& active,
                                     int32_t k, const SpeakerChunk& chunk, int32_t first_diar);

// The multi-speaker run (diarize ON with an embedded diarizer): one pass per
// active speaker, streaming unless ORLAY_MULTITALKER_OFFLINE is set.
orlay_status run_multitalker(ParakeetSession& session, const ParakeetModel& model, const float* pcm, int32_t n_samples,
                             const orlay_run_params& params);
// The streaming passes of every active speaker, appended to `results`.
orlay_status run_multitalker_speaker(ParakeetSession& session, const ParakeetModel& model, const float* pcm,
                                     int32_t n_samples, const orlay_run_params& params, const float* probs,
                                     int32_t n_frames, int32_t max_speakers, const std::vector<int32_t>& active,
                                     uint8_t use_speaker_kernels, std::vector<SpeakerResult>& results,
                                     uint64_t& features_us, uint64_t& encoder_us, uint64_t& decoder_us);
#if QL_TEST_SEAMS
// Test builds only: replaces the diarizer's frame-by-speaker probabilities
// after its run (empty function: the diarizer's own).
using DiarizerProbsHook = std::function<void(std::vector<float>& probs, int32_t& n_frames, int32_t& max_speakers)>;
void set_diarizer_probs_hook(DiarizerProbsHook hook);
#endif

// Appends each column's runs above the threshold as speaker turns.
void build_speaker_turns(const float* probs, int32_t n_frames, int32_t max_speakers, double frame_ms,
                         std::vector<SpeakerTurnEntry>& turns);
// Cuts the result to a granularity (0 none .. 4 token): what it drops goes,
// the indices into dropped lists become 0.
void apply_granularity(orlay_session& session, int32_t level);
// Writes the merged result into a cleared session; `capability` stands for
// a requested AUTO granularity.
void merge_speaker_results(orlay_session& session, int32_t capability, const orlay_run_params& params,
                           std::vector<SpeakerResult>& results, const float* probs, int32_t n_frames,
                           int32_t max_speakers, double frame_ms, uint64_t features_us, uint64_t encoder_us,
                           uint64_t decoder_us, uint64_t diarizer_us);

}  // namespace orlay::parakeet
