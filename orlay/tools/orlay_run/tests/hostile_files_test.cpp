// Model files whose sizes sit at and just past the engine's ceilings, for
// every family, through the real orlay-run under a 1 GiB address-space cap:
// at a ceiling the file loads (and a recognition model runs), past it the
// load is refused with status 4 and one line naming the size. No file may
// abort the tool or need more memory than the cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arch/canary/tests/canary_fixture.h"
#include "arch/cohere/tests/cohere_fixture.h"
#include "arch/ecapa_tdnn/tests/ecapa_fixture.h"
#include "arch/funasr_nano/tests/funasr_nano_fixture.h"
#include "arch/gigaam/tests/gigaam_fixture.h"
#include "arch/medasr/tests/medasr_fixture.h"
#include "arch/moss/tests/moss_fixture.h"
#include "arch/moonshine/tests/moonshine_fixture.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "arch/qwen3_asr/tests/qwen3_fixture.h"
#include "arch/sensevoice/tests/sensevoice_fixture.h"
#include "arch/voxtral/tests/voxtral_fixture.h"
#include "arch/voxtral_realtime/tests/vrt_fixture.h"
#include "gguf/size_ceilings.h"
#include "orlay/orlay.h"
#include "recorder/wav_writer.h"
#include "tests/service_process.h"
#include "testing/child_process.h"
#include "testing/gguf_fixture.h"
#include "testing/whisper_fixture.h"

#include "arch/granite5_ctc/tests/granite5_fixture.h"
#include "arch/granite_speech/tests/granite_speech_fixture.h"
#include "arch/granite_speech_nar/tests/granite_speech_nar_fixture.h"
#include "arch/sortformer/tests/sortformer_fixture.h"
#include "arch/moonshine_streaming/tests/moonshine_streaming_fixture.h"
#include "arch/canary_qwen/tests/canary_qwen_fixture.h"

namespace {

namespace fs = std::filesystem;
using orlay_testing::GgufBuilder;

// AddressSanitizer reserves terabytes of shadow address space, so under it
// the run goes uncapped (the plain build checks the bound).
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kAddressSpaceCap = 0;
#else
// 1073741824 bytes, handed to each child that loads a file from the table in cases(). The two
// tests that compare transcripts leave the cap unset. Because it limits address space and not
// memory in use, a large reservation counts against it even if the pages are never touched.
constexpr uint64_t kAddressSpaceCap = uint64_t{1} << 30;
#endif
// Rows that expect this status have no refusal text: the load must succeed, and the failure comes
// only when the tool tries to use the model for recognition. It thus tells a model of the wrong
// kind from a file the loader turned away.
constexpr int kRoleNotServed = ORLAY_ERR_ROLE_NOT_SERVED;  // a language or voice model through a recognition tool
// A finished run: 0, or 18 and 19 (the random weights of a fixture may end on
// the token budget or a repetition, with a usable result).
constexpr int kRuns = 1000;

// A file that cannot be opened reads as an empty string, not as an error. The tests still notice:
// an empty error stream gives no engine line where one is expected, and an empty output differs
// from an expected transcript.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One second of a 16 kHz tone as a 16-bit PCM WAV file.
bool write_tone(const fs::path& path) {
  constexpr uint32_t n = 16000;
  // The header is made for the same n that bounds the loop below, so the two must change together.
  // At 16000 samples a second the file lasts exactly one second, which is the length the small
  // decoding windows in the fixtures are cut for.
  const auto header = ql::engine::wav::wav_header(n);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  for (uint32_t i = 0; i < n; ++i) {
    // An amplitude of 6000 stays well inside the 16-bit range, so the cast loses nothing. A step
    // of 0.05 radians a sample is a tone of about 127 Hz at 16 kHz.
    const auto v = static_cast<int16_t>(std::lround(6000.0 * std::sin(0.05 * i)));
    // WAV samples are little-endian, so the low byte goes first whatever the host's byte order. A
    // value of 300, or 0x012C, is written as 2C and then 01.
    const char bytes[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
    out.write(bytes, 2);
  }
  return static_cast<bool>(out);
}

// Whisper: a small English-only model with a 1 s decoding window unless a
// case sets its own geometry.
void whisper_file(GgufBuilder& b, const std::function<void(orlay_testing::WhisperFixture&)>& edit = {},
                  const std::function<void(GgufBuilder&)>& keys = {}) {
  // The small defaults are set before edit runs, so a row can replace any of them, and fill comes
  // after edit, so what it derives from the fields follows the row's values. The keys callback
  // runs last and touches only the builder; it can make the header claim something the tensors do
  // not match. The other writers with these two hooks keep the same order.
  orlay_testing::WhisperFixture fx;
  fx.n_vocab = 51864;
  fx.n_heads = 1;
  fx.n_audio_ctx = 50;
  fx.n_text_ctx = 32;
  if (edit) edit(fx);
  fx.fill(b);
  // One second is 16000 / 160 = 100 mel frames, which whisper's stride of two turns into 50
  // encoder positions. The keys are added only when the row kept the hop of 160 and has at least
  // those 50 positions. A row with another hop has to supply its own window, as the window and hop
  // rows in the table do.
  if (fx.hop == 160 && fx.n_audio_ctx >= 50) {
    b.u32("stt.frontend.n_samples", 16000).u32("stt.frontend.nb_max_frames", 100);
  }
  // Calling an empty std::function throws, so each optional callback is tested first. This is what
  // lets rows pass {} for a hook they do not need.
  if (keys) keys(b);
}

void gigaam_file(GgufBuilder& b, const std::function<void(gigaam_fixture::Fixture&)>& edit,
                 const std::function<void(GgufBuilder&)>& keys = {}) {
  // The fixture is switched to its ctc form before edit runs, so rows get that form unless they
  // ask for something else. Rows for the layer and head ceilings use edit; those for the position
  // table leave the fixture alone and patch the header through keys.
  gigaam_fixture::Fixture fx;
  fx.ctc = true;
  if (edit) edit(fx);
  fx.fill(b);
  if (keys) keys(b);
}

void parakeet_file(GgufBuilder& b, const std::function<void(parakeet_fixture::Fixture&)>& edit,
                   const std::function<void(GgufBuilder&)>& keys = {}) {
  // Plain fixture defaults, with no scripted answer. The same fixture type also serves as the host
  // file in sortformer_file, so a change to its defaults reaches the rows that carry a diarizer as
  // well.
  parakeet_fixture::Fixture fx;
  if (edit) edit(fx);
  fx.fill(b);
  if (keys) keys(b);
}

void medasr_file(GgufBuilder& b, const std::function<void(medasr_fixture::Fixture&)>& edit,
                 const std::function<void(GgufBuilder&)>& keys = {}) {
  // The answer here is whatever the fixture's weights give, so rows at a ceiling accept a
  // truncated or repetitive result as well as a normal one. Only the status is judged there, not
  // the text.
  medasr_fixture::Fixture fx;
  if (edit) edit(fx);
  fx.fill(b);
  if (keys) keys(b);
}

void sensevoice_file(GgufBuilder& b, const std::function<void(sensevoice_fixture::Fixture&)>& edit,
                     const std::function<void(GgufBuilder&)>& keys = {}) {
  // The keys hook matters here for values that are checked against a tensor: the prompt row test
  // raises an id in the header while the embedding table keeps its size, which is just the
  // mismatch it needs.
  sensevoice_fixture::Fixture fx;
  if (edit) edit(fx);
  fx.fill(b);
  if (keys) keys(b);
}

// Cohere: a scripted decoder that ends after one word, so a run at a
// ceiling is the encoder and two steps.
void cohere_file(GgufBuilder& b, const std::function<void(cohere_test::CohereFixture&)>& edit,
                 const std::function<void(GgufBuilder&)>& keys = {}) {
  cohere_test::CohereFixture fx;
  fx.enc_layers = 1;
  fx.dec_layers = 1;
  // The bytes E2 96 81 are U+2581, the word-start mark of SentencePiece pieces, so the piece reads
  // as the word hello with a space before it. The chain is worked out from fx as it stands here,
  // before edit runs; an edit that changes something the chain depends on has to build it again.
  fx.chain = cohere_test::chain_through(fx, {"\xE2\x96\x81" "hello"});
  if (edit) edit(fx);
  fx.fill(b);
  if (keys) keys(b);
}

// Canary: a scripted decoder that ends after one word.
void canary_file(GgufBuilder& b, const std::function<void(canary_test::CanaryFixture&)>& edit,
                 const std::function<void(GgufBuilder&)>& keys = {}) {
  canary_test::CanaryFixture fx;
  fx.enc_layers = 1;
  fx.dec_layers = 1;
  // The script hangs on the token <|nodiarize|>: once the decoder has seen it, the next piece is
  // the word, and then the answer ends. As with cohere, it is derived from the fixture before edit
  // runs.
  fx.rules = canary_test::chain_from(fx, "<|nodiarize|>", {"\xE2\x96\x81" "hello"});
  if (edit) edit(fx);
  fx.fill(b);
  if (keys) keys(b);
}

// Moonshine: a scripted decoder that ends after one word.
void moonshine_file(GgufBuilder& b, const std::function<void(moonshine_test::Fixture&)>& edit,
                    const std::function<void(GgufBuilder&)>& keys = {}) {
  moonshine_test::Fixture fx;
  fx.enc_layers = 1;
  fx.dec_layers = 1;
  // This fixture takes the script as a plain list of pieces, and the end token is spelled out as
  // its last entry. The streaming variant further down lists only the word. Keep the difference in
  // mind when copying a script from one to the other.
  fx.chain = {"\xE2\x96\x81" "hello", "</s>"};
  if (edit) edit(fx);
  fx.fill(b);
  if (keys) keys(b);
}

// There is no keys hook in this writer or in those for the other families whose fixture has an
// override map. A row changes a header value by itself through fx.u32_override, and changes
// dimensions and tensors together through the ordinary fields.
void qwen3_file(GgufBuilder& b, const std::function<void(orlay_testing::QwenFixture&)>& edit) {
  orlay_testing::QwenFixture fx;
  fx.eos_echo = true;  // the answer ends at once: the run is the encoder and one step
  if (edit) edit(fx);
  fx.fill(b);
}

void moss_file(GgufBuilder& b, const std::function<void(orlay_testing::MossFixture&)>& edit) {
  orlay_testing::MossFixture fx;
  fx.eos_first = true;  // the answer ends at once: the run is the encoder and the prefill
  if (edit) edit(fx);
  fx.fill(b);
}

void funasr_nano_file(GgufBuilder& b, const std::function<void(orlay_testing::FunAsrNanoFixture&)>& edit) {
  orlay_testing::FunAsrNanoFixture fx;
  // Set before edit, so a row may choose another decoder. With the end token first, a row at 128
  // decoder layers costs little more than one pass over the prompt, which keeps the table quick
  // enough to run whole.
  fx.decoder = orlay_testing::FunAsrNanoFixture::Decoder::kEosFirst;  // the answer ends at once
  if (edit) edit(fx);
  fx.fill(b);
}

void voxtral_file(GgufBuilder& b, const std::function<void(orlay_testing::VoxtralFixture&)>& edit) {
  orlay_testing::VoxtralFixture fx;
  // Both flags are set before edit, and the transcript test below relies on that order: it clears
  // eos_first again and gives the fixture a text of its own, while successor stays on.
  fx.successor = true;
  fx.eos_first = true;  // the answer ends at once: the run is the encoder and the prefill
  if (edit) edit(fx);
  fx.fill(b);
}

void vrt_file(GgufBuilder& b, const std::function<void(orlay_testing::VrtFixture&)>& edit) {
  // Nothing is scripted for this family, so a run at a ceiling goes on for as long as the
  // fixture's own weights and the length of the tone make it. A row here can therefore cost more
  // time than one for a family whose answer ends at once.
  orlay_testing::VrtFixture fx;
  if (edit) edit(fx);
  fx.fill(b);
}

void ecapa_file(GgufBuilder& b, const std::function<void(ecapa_fixture::Dims&)>& edit,
                const std::function<void(GgufBuilder&)>& keys = {}) {
  ecapa_fixture::Dims d;
  if (edit) edit(d);
  // Keys and tensors are written by two free functions from one Dims, so both see the same edited
  // sizes. The tensors come before the keys hook, which can then contradict them, as the hop row
  // does.
  ecapa_fixture::keys(b, d);
  ecapa_fixture::tensors(b, d, 5);
  if (keys) keys(b);
}

// The keys of the voice-activity model; a file past a ceiling is refused
// before any tensor is looked at.
void silero_keys(GgufBuilder& b, const std::function<void(GgufBuilder&)>& keys) {
  // No tensors are written at all, so this helper suits only rows that expect a refusal. Unlike
  // the other writers it calls keys without testing it, so each caller has to pass a real
  // function.
  orlay_testing::silero_vad_keys(b);
  keys(b);
}

void granite5_file(GgufBuilder& b, const std::function<void(granite5_fixture::Fixture&)>& edit) {
  // The context rows depend on the relation between two fields of this fixture, context_size and
  // max_pos_emb. An edit that raises one usually has to raise the other, or the file is refused
  // for the mismatch and not for the ceiling.
  granite5_fixture::Fixture fx;
  if (edit) edit(fx);
  fx.fill(b);
}

void granite_speech_file(GgufBuilder& b, const std::function<void(orlay_testing::GraniteSpeechFixture&)>& edit) {
  orlay_testing::GraniteSpeechFixture fx;
  // The scripted answer is on before edit runs. Most rows of this family are refused at load and
  // do not reach it; it matters for the row at the encoder layer ceiling, which has to run to the
  // end.
  fx.scripted = true;  // the answer ends at once: the run is the encoder, the projector and the prefill
  if (edit) edit(fx);
  fx.fill(b);
}

void granite_nar_file(GgufBuilder& b, const std::function<void(orlay_testing::GraniteNarFixture&)>& edit) {
  // No scripted switch is set here. The rows that run are judged by their status alone, and the
  // served test compares the service's text with the tool's and not with a fixed transcript.
  orlay_testing::GraniteNarFixture fx;
  if (edit) edit(fx);
  fx.fill(b);
}

void canary_qwen_file(GgufBuilder& b, const std::function<void(orlay_testing::CanaryQwenFixture&)>& edit) {
  orlay_testing::CanaryQwenFixture fx;
  fx.decoder = orlay_testing::CanaryQwenFixture::Decoder::kEosFirst;  // the answer ends at once
  if (edit) edit(fx);
  fx.fill(b);
}

// A diarizer file of its own, or one carried in a parakeet file under the
// prefix "sortformer.".
void sortformer_file(GgufBuilder& b, const std::function<void(sortformer_fixture::SortformerFixture&)>& edit,
                     bool in_parakeet = false) {
  // The embedded form puts two models into one builder. The host is filled first, then the flag
  // key announces the passenger, and the prefix keeps the passenger's names apart from the host's.
  // Only the form that stands alone sets the architecture here, since the embedded one must remain
  // a parakeet file.
  sortformer_fixture::SortformerFixture fx;
  if (in_parakeet) {
    parakeet_fixture::Fixture host;
    host.fill(b);
    b.boolean("stt.parakeet.diarizer.embedded", true);
    fx.prefix = "sortformer.";
  } else {
    b.arch("sortformer");
  }
  if (edit) edit(fx);
  fx.keys(b);
  fx.tensors(b);
}

// moonshine_streaming: a scripted decoder that ends after one word; one
// sliding-window pair per encoder layer.
void moonshine_streaming_file(GgufBuilder& b, const std::function<void(moonshine_streaming_test::Fixture&)>& edit) {
  moonshine_streaming_test::Fixture fx;
  fx.chain = {"\xE2\x96\x81" "hello"};
  if (edit) edit(fx);
  // Four entries are the default: a left and right pair for each of two layers. If an edit changes
  // the layer count and leaves them, the list is rebuilt with the pair 3, 2 for each layer, so 128
  // layers get 256 entries. A row that sets windows itself keeps them as long as the count stays
  // at two layers; with another count, a list of four would be replaced.
  if (fx.windows.size() == 4 && fx.enc_layers != 2) {
    fx.windows.clear();
    for (int32_t i = 0; i < fx.enc_layers; ++i) fx.windows.insert(fx.windows.end(), {3, 2});
  }
  fx.fill(b);
}

uint32_t at(int64_t ceiling) { return static_cast<uint32_t>(ceiling); }
// The one is added in 64 bits before the value is narrowed. With the layer ceiling of 128 this
// gives 129, the smallest value that must be refused. Some rows go further than one, for example
// to 4098 for an FFT size, where the next even number is wanted.
uint32_t past(int64_t ceiling) { return static_cast<uint32_t>(ceiling + 1); }

// One row of the table: how to write a model file and what the tool must do with it. The status
// and refusal fields belong together: a refusal text goes with status 4, and a null one with a
// file that has to load, whatever becomes of the run afterwards.
struct HostileCase {
  // The first word picks the test that runs the row and becomes part of that test's name, so it
  // may hold only letters, digits and underscores. The rest is free text and appears in failure
  // messages.
  const char* name;
  // Called only when the row is run. Building the table therefore creates no weights, and listing
  // the families costs next to nothing.
  std::function<void(GgufBuilder&)> write;
  // Compared for equality unless it is kRuns, which stands for a small set of accepted statuses.
  // Its value of 1000 cannot collide with a real one, as a process exit status does not go above
  // 255.
  int status;           // orlay-run's exit status
  // Matched against the whole line and not as a part of it, so any rewording of the engine's
  // message shows up here. Null means no refusal, and the test then checks that the error output
  // does not mention a limit.
  const char* refusal;  // for status 4: the one engine line says this
};

// Builds the table anew on each call: once to collect the family names and again in each family's
// test, which then skips the rows of the others. The aliases keep the rows short. They name
// fixture types, so a row can set only fields that its family's fixture really has.
std::vector<HostileCase> cases() {
  using orlay::kMaxAudioPositions;
  using orlay::kMaxFft;
  using orlay::kMaxKernel;
  using orlay::kMaxHop;
  using orlay::kMaxLayers;
  using orlay::kMaxMels;
  using orlay::kMaxTextPositions;
  using orlay::kMaxVocab;
  using orlay::kMaxWindowSamples;
  using WF = orlay_testing::WhisperFixture;
  using QF = orlay_testing::QwenFixture;
  using GF = gigaam_fixture::Fixture;
  using MF = medasr_fixture::Fixture;
  using SF = sensevoice_fixture::Fixture;
  using CF = cohere_test::CohereFixture;
  using KF = canary_test::CanaryFixture;
  using MN = moonshine_test::Fixture;
  using ED = ecapa_fixture::Dims;
  using G5 = granite5_fixture::Fixture;
  using MO = orlay_testing::MossFixture;
  using GS = orlay_testing::GraniteSpeechFixture;
  using FN = orlay_testing::FunAsrNanoFixture;
  using PF = parakeet_fixture::Fixture;
  using VF = orlay_testing::VoxtralFixture;
  using GN = orlay_testing::GraniteNarFixture;
  using VR = orlay_testing::VrtFixture;
  using SO = sortformer_fixture::SortformerFixture;
  using MS = moonshine_streaming_test::Fixture;
  using CQ = orlay_testing::CanaryQwenFixture;
  // Rows mostly come in pairs. With the layer ceiling of 128, the "at" row writes 128 layers and
  // must run, and the "past" row writes 129 and must be refused with a message quoting both 129
  // and 128. The files follow the constants, but the messages are literal text: when a ceiling is
  // changed, the numbers in the strings have to be changed by hand.
  return {
      // whisper
      {"whisper encoder layers at",
       [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.enc_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"whisper encoder layers past",
       [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "whisper: stt.whisper.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"whisper decoder layers at",
       [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.dec_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"whisper decoder layers past",
       [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "whisper: stt.whisper.decoder.n_layers (129) exceeds the engine's limit of 128"},
      // A 131 s window of 16384 frames over the most encoder positions.
      {"whisper window and audio positions at",
       [](GgufBuilder& b) {
         // The numbers meet exactly: 2097152 samples at a hop of 128 are 16384 frames, and half of
         // that is 8192 encoder positions. One file can thus stand at two ceilings at once. With a
         // hop other than 160, whisper_file adds no window of its own, so the keys here are the
         // ones that count.
         whisper_file(
             b, [](WF& f) { f.hop = 128, f.n_audio_ctx = at(kMaxAudioPositions); },
             [](GgufBuilder& k) {
               k.u32("stt.frontend.n_samples", at(kMaxWindowSamples)).u32("stt.frontend.nb_max_frames", 16384);
             });
       },
       kRuns, nullptr},
      {"whisper window past",
       [](GgufBuilder& b) {
         // Adding 256, one whole hop, gives 2097408 samples, or 8193 hops. The window remains a
         // whole number of hops, so its length is the thing that is wrong with it. The encoder
         // positions stay at their own ceiling and not past it.
         whisper_file(
             b, [](WF& f) { f.hop = 256, f.n_audio_ctx = at(kMaxAudioPositions); },
             [](GgufBuilder& k) { k.u32("stt.frontend.n_samples", at(kMaxWindowSamples) + 256); });
       },
       4, "whisper: stt.frontend.n_samples (2097408) exceeds the engine's limit of 2097152"},
      {"whisper audio positions past",
       [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.n_audio_ctx = past(kMaxAudioPositions); }); }, 4,
       "whisper: stt.whisper.encoder.max_source_positions (8193) exceeds the engine's limit of 8192"},
      {"whisper text positions past",
       [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.n_text_ctx = past(kMaxTextPositions); }); }, 4,
       "whisper: stt.whisper.decoder.max_target_positions (131073) exceeds the engine's limit of 131072"},
      {"whisper hop at",
       [](GgufBuilder& b) {
         // The window grows with the hop: 100 x 4096 = 409600 samples are still 100 frames, which
         // fits the 50 encoder positions set by default. Leaving the window at one second would
         // make the file inconsistent and hide what the row is about.
         whisper_file(
             b, [](WF& f) { f.hop = at(kMaxHop); },
             [](GgufBuilder& k) {
               k.u32("stt.frontend.n_samples", 100 * at(kMaxHop)).u32("stt.frontend.nb_max_frames", 100);
             });
       },
       kRuns, nullptr},
      {"whisper hop past", [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.hop = past(kMaxHop); }); }, 4,
       "whisper: stt.frontend.hop_length (4097) exceeds the engine's limit of 4096"},
      {"whisper n_fft at", [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.n_fft = at(kMaxFft); }); }, kRuns,
       nullptr},
      {"whisper n_fft past", [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.n_fft = at(kMaxFft) + 2; }); }, 4,
       "whisper: stt.frontend.n_fft (4098) exceeds the engine's limit of 4096"},
      {"whisper mels past", [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.n_mels = past(kMaxMels); }); }, 4,
       "whisper: stt.frontend.num_mels (513) exceeds the engine's limit of 512"},
      // The reported files: a 1,000,000-sample hop over a 2-billion-sample
      // window, and 30,000 encoder positions.
      {"whisper huge hop and window",
       [](GgufBuilder& b) {
         // Hop and window are both far past their ceilings, and 2000000000 / 1000000 gives just
         // the 2000 frames the file claims. The expected line names the hop, so the row also fixes
         // the order of the checks: the hop is judged before the window. Both numbers still fit a
         // signed 32-bit integer, so nothing here depends on wrapping.
         whisper_file(
             b, [](WF& f) { f.hop = 1000000, f.n_audio_ctx = 1500; },
             [](GgufBuilder& k) {
               k.u32("stt.frontend.n_samples", 2000000000).u32("stt.frontend.nb_max_frames", 2000);
             });
       },
       4, "whisper: stt.frontend.hop_length (1000000) exceeds the engine's limit of 4096"},
      {"whisper 30000 positions", [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.n_audio_ctx = 30000; }); }, 4,
       "whisper: stt.whisper.encoder.max_source_positions (30000) exceeds the engine's limit of 8192"},
      {"whisper many heads",
       [](GgufBuilder& b) { whisper_file(b, [](WF& f) { f.d_model = 130, f.n_heads = 130, f.ffn_dim = 130; }); }, 4,
       "whisper: stt.whisper.encoder.n_heads (130) exceeds the engine's limit of 128"},

      // gigaam
      {"gigaam layers at", [](GgufBuilder& b) { gigaam_file(b, [](GF& f) { f.n_layers = at(kMaxLayers); }); }, kRuns,
       nullptr},
      {"gigaam layers past", [](GgufBuilder& b) { gigaam_file(b, [](GF& f) { f.n_layers = past(kMaxLayers); }); }, 4,
       "gigaam: stt.gigaam.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"gigaam heads past", [](GgufBuilder& b) { gigaam_file(b, [](GF& f) { f.d_model = 258, f.n_heads = 129; }); }, 4,
       "gigaam: stt.gigaam.encoder.n_heads (129) exceeds the engine's limit of 128"},
      {"gigaam positions at",
       [](GgufBuilder& b) {
         // Only the header changes; the fixture and its tensors are the same as in the default
         // file. The row shows that the largest permitted position length can be claimed and used
         // within the address-space cap. Its partner below differs by a single position.
         gigaam_file(b, {},
                     [](GgufBuilder& k) { k.u32("stt.gigaam.encoder.pos_emb_max_len", at(kMaxAudioPositions)); });
       },
       kRuns, nullptr},
      {"gigaam positions past",
       [](GgufBuilder& b) {
         gigaam_file(b, {},
                     [](GgufBuilder& k) { k.u32("stt.gigaam.encoder.pos_emb_max_len", past(kMaxAudioPositions)); });
       },
       4, "gigaam: stt.gigaam.encoder.pos_emb_max_len (8193) exceeds the engine's limit of 8192"},
      {"gigaam n_fft at", [](GgufBuilder& b) { gigaam_file(b, [](GF& f) { f.n_fft = at(kMaxFft); }); }, kRuns, nullptr},
      {"gigaam n_fft past", [](GgufBuilder& b) { gigaam_file(b, [](GF& f) { f.n_fft = past(kMaxFft); }); }, 4,
       "gigaam: stt.frontend.n_fft (4097) exceeds the engine's limit of 4096"},

      // medasr
      {"medasr layers at", [](GgufBuilder& b) { medasr_file(b, [](MF& f) { f.n_layers = at(kMaxLayers); }); }, kRuns,
       nullptr},
      {"medasr layers past", [](GgufBuilder& b) { medasr_file(b, [](MF& f) { f.n_layers = past(kMaxLayers); }); }, 4,
       "medasr: stt.medasr.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"medasr heads past", [](GgufBuilder& b) { medasr_file(b, [](MF& f) { f.hidden = 258, f.n_heads = 129; }); }, 4,
       "medasr: stt.medasr.encoder.n_heads (129) exceeds the engine's limit of 128"},
      {"medasr positions at",
       [](GgufBuilder& b) { medasr_file(b, [](MF& f) { f.max_pos_emb = at(kMaxAudioPositions); }); }, kRuns, nullptr},
      {"medasr positions past",
       [](GgufBuilder& b) { medasr_file(b, [](MF& f) { f.max_pos_emb = past(kMaxAudioPositions); }); }, 4,
       "medasr: stt.medasr.encoder.max_pos_emb (8193) exceeds the engine's limit of 8192"},
      {"medasr kernel at", [](GgufBuilder& b) { medasr_file(b, [](MF& f) { f.conv_kernel = at(kMaxKernel); }); },
       kRuns, nullptr},
      {"medasr kernel past", [](GgufBuilder& b) { medasr_file(b, [](MF& f) { f.conv_kernel = past(kMaxKernel); }); },
       4, "medasr: stt.medasr.encoder.conv_kernel (257) exceeds the engine's limit of 256"},
      {"medasr n_fft at", [](GgufBuilder& b) { medasr_file(b, [](MF& f) { f.n_fft = at(kMaxFft); }); }, kRuns, nullptr},
      {"medasr n_fft past", [](GgufBuilder& b) { medasr_file(b, [](MF& f) { f.n_fft = past(kMaxFft); }); }, 4,
       "medasr: stt.frontend.n_fft (4097) exceeds the engine's limit of 4096"},
      {"medasr mels past", [](GgufBuilder& b) { medasr_file(b, [](MF& f) { f.num_mels = past(kMaxMels); }); }, 4,
       "medasr: stt.frontend.num_mels (513) exceeds the engine's limit of 512"},
      // sensevoice
      {"sensevoice layers at",
       [](GgufBuilder& b) { sensevoice_file(b, [](SF& f) { f.n_blocks = at(kMaxLayers), f.tp_blocks = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"sensevoice layers past", [](GgufBuilder& b) { sensevoice_file(b, [](SF& f) { f.n_blocks = past(kMaxLayers); }); },
       4, "sensevoice: stt.sensevoice.encoder.n_blocks (129) exceeds the engine's limit of 128"},
      {"sensevoice tp layers past",
       [](GgufBuilder& b) { sensevoice_file(b, [](SF& f) { f.tp_blocks = past(kMaxLayers); }); }, 4,
       "sensevoice: stt.sensevoice.encoder.tp_blocks (129) exceeds the engine's limit of 128"},
      {"sensevoice heads past",
       [](GgufBuilder& b) { sensevoice_file(b, [](SF& f) { f.d_model = 258, f.n_heads = 129; }); }, 4,
       "sensevoice: stt.sensevoice.encoder.n_heads (129) exceeds the engine's limit of 128"},
      {"sensevoice kernel at", [](GgufBuilder& b) { sensevoice_file(b, [](SF& f) { f.kernel = at(kMaxKernel) - 1; }); },
       kRuns, nullptr},
      {"sensevoice kernel past", [](GgufBuilder& b) { sensevoice_file(b, [](SF& f) { f.kernel = past(kMaxKernel); }); },
       4, "sensevoice: stt.sensevoice.encoder.kernel_size (257) exceeds the engine's limit of 256"},
      {"sensevoice mels past", [](GgufBuilder& b) { sensevoice_file(b, [](SF& f) { f.num_mels = past(kMaxMels); }); },
       4, "sensevoice: stt.frontend.num_mels (513) exceeds the engine's limit of 512"},
      {"sensevoice hop past",
       [](GgufBuilder& b) {
         // The fixture is left alone and the header alone claims the hop of 4097, so the refusal
         // has to come from the key's value. The expected status is the one for a load that
         // failed, before any audio is processed.
         sensevoice_file(b, {}, [](GgufBuilder& k) { k.u32("stt.frontend.hop_length", past(kMaxHop)); });
       },
       4, "sensevoice: stt.frontend.hop_length (4097) exceeds the engine's limit of 4096"},
      {"sensevoice prompt row past the table",
       [](GgufBuilder& b) {
         // The table has 16 rows, numbered 0 to 15, so 16 is the first id outside it. This is a
         // consistency check between a key and a tensor's shape and not a fixed ceiling, which is
         // why the message names the tensor.
         sensevoice_file(b, {}, [](GgufBuilder& k) { k.u32("stt.sensevoice.special.withitn", 16); });
       },
       4, "sensevoice: prompt id stt.sensevoice.special.withitn (16) is outside the 16 rows of enc.embed.weight"},
      // cohere
      {"cohere encoder layers at", [](GgufBuilder& b) { cohere_file(b, [](CF& f) { f.enc_layers = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"cohere encoder layers past",
       [](GgufBuilder& b) { cohere_file(b, [](CF& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "cohere: stt.cohere.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"cohere decoder layers at", [](GgufBuilder& b) { cohere_file(b, [](CF& f) { f.dec_layers = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"cohere decoder layers past",
       [](GgufBuilder& b) { cohere_file(b, [](CF& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "cohere: stt.cohere.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"cohere positions at",
       [](GgufBuilder& b) { cohere_file(b, [](CF& f) { f.pos_emb_max_len = at(kMaxAudioPositions); }); }, kRuns,
       nullptr},
      {"cohere positions past",
       [](GgufBuilder& b) { cohere_file(b, [](CF& f) { f.pos_emb_max_len = past(kMaxAudioPositions); }); }, 4,
       "cohere: stt.cohere.encoder.pos_emb_max_len (8193) exceeds the engine's limit of 8192"},
      {"cohere text positions past",
       [](GgufBuilder& b) {
         // One more than 131072 is refused on the position count alone. The row after this one
         // stays at exactly 131072 and is refused for another reason, so the two together keep the
         // separate limit and the limit on the product apart.
         cohere_file(b, {}, [](GgufBuilder& k) { k.u32("stt.cohere.decoder.max_seq_len", past(kMaxTextPositions)); });
       },
       4, "cohere: stt.cohere.decoder.max_seq_len (131073) exceeds the engine's limit of 131072"},
      {"cohere cache past",
       [](GgufBuilder& b) {
         cohere_file(b, {}, [](GgufBuilder& k) {
           // Each factor is allowed by itself, but the product is not: 131072 positions x 64
           // values x 40 layers = 335544320, past 268435456. At this width 32 layers would land
           // exactly on the limit. The moonshine cache row works the same way with 131072 x 48 x
           // 43 = 270532608, where 42 layers would still fit.
           k.u32("stt.cohere.decoder.max_seq_len", at(kMaxTextPositions)).u32("stt.cohere.decoder.n_layers", 40);
         });
       },
       4,
       "cohere: decoder KV cache values (max_seq_len x hidden_size x n_layers) (335544320) exceeds the engine's limit "
       "of 268435456"},
      {"cohere n_fft at",
       [](GgufBuilder& b) {
         // The FFT size is raised to 4096 in the header without touching the rest of the file, and
         // the run must still finish. The partner row doubles it to 8192, which is again a power
         // of two, so only the size separates the two files.
         cohere_file(b, {}, [](GgufBuilder& k) { k.u32("stt.frontend.n_fft", at(kMaxFft)); });
       },
       kRuns, nullptr},
      {"cohere n_fft past",
       [](GgufBuilder& b) { cohere_file(b, {}, [](GgufBuilder& k) { k.u32("stt.frontend.n_fft", 2 * at(kMaxFft)); }); },
       4, "cohere: stt.frontend.n_fft (8192) exceeds the engine's limit of 4096"},
      {"cohere hop past",
       [](GgufBuilder& b) { cohere_file(b, {}, [](GgufBuilder& k) { k.u32("stt.frontend.hop_length", past(kMaxHop)); }); },
       4, "cohere: stt.frontend.hop_length (4097) exceeds the engine's limit of 4096"},

      // canary
      {"canary encoder layers at", [](GgufBuilder& b) { canary_file(b, [](KF& f) { f.enc_layers = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"canary encoder layers past",
       [](GgufBuilder& b) { canary_file(b, [](KF& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "canary: stt.canary.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"canary decoder layers at", [](GgufBuilder& b) { canary_file(b, [](KF& f) { f.dec_layers = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"canary decoder layers past",
       [](GgufBuilder& b) { canary_file(b, [](KF& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "canary: stt.canary.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"canary positions at",
       [](GgufBuilder& b) { canary_file(b, [](KF& f) { f.pos_emb_max_len = at(kMaxAudioPositions); }); }, kRuns,
       nullptr},
      {"canary positions past",
       [](GgufBuilder& b) { canary_file(b, [](KF& f) { f.pos_emb_max_len = past(kMaxAudioPositions); }); }, 4,
       "canary: stt.canary.encoder.pos_emb_max_len (8193) exceeds the engine's limit of 8192"},
      {"canary text positions past",
       [](GgufBuilder& b) {
         // Tests the position ceiling through the header value, with the decoder's tensors left as
         // the fixture made them. Here the key is called max_position, where cohere has
         // max_seq_len; the message quotes the key as the file spells it.
         canary_file(b, {}, [](GgufBuilder& k) { k.u32("stt.canary.decoder.max_position", past(kMaxTextPositions)); });
       },
       4, "canary: stt.canary.decoder.max_position (131073) exceeds the engine's limit of 131072"},
      {"canary cache past",
       [](GgufBuilder& b) {
         canary_file(b, {}, [](GgufBuilder& k) {
           // The same product as in the cohere row, 131072 x 64 x 40 = 335544320, under this
           // family's key names. The header's claim of 40 layers has no tensors behind it, so the
           // expected message also requires the product to be judged before a missing tensor is
           // reported.
           k.u32("stt.canary.decoder.max_position", at(kMaxTextPositions)).u32("stt.canary.decoder.n_layers", 40);
         });
       },
       4,
       "canary: decoder KV cache values (max_position x d_model x n_layers) (335544320) exceeds the engine's limit "
       "of 268435456"},
      {"canary vocabulary past",
       [](GgufBuilder& b) {
         // The header claims 1048577 tokens over a fixture whose vocabulary holds 46, as the
         // language token row shows. The line must complain of the ceiling and not of the
         // mismatch, so the ceiling has to be tested first.
         canary_file(b, {}, [](GgufBuilder& k) { k.u32("stt.canary.decoder.vocab_size", past(kMaxVocab)); });
       },
       4, "canary: stt.canary.decoder.vocab_size (1048577) exceeds the engine's limit of 1048576"},
      {"canary n_fft past",
       [](GgufBuilder& b) { canary_file(b, {}, [](GgufBuilder& k) { k.u32("stt.frontend.n_fft", 2 * at(kMaxFft)); }); },
       4, "canary: stt.frontend.n_fft (8192) exceeds the engine's limit of 4096"},
      {"canary hop past",
       [](GgufBuilder& b) { canary_file(b, {}, [](GgufBuilder& k) { k.u32("stt.frontend.hop_length", past(kMaxHop)); }); },
       4, "canary: stt.frontend.hop_length (4097) exceeds the engine's limit of 4096"},
      {"canary language token past the table",
       [](GgufBuilder& b) { canary_file(b, {}, [](GgufBuilder& k) { k.u32("stt.canary.special.lang.en_id", 4096); }); },
       4, "canary: stt.canary.special.lang.en_id (4096) outside the decoder vocabulary [0, 46)"},
      // moonshine
      {"moonshine encoder layers at", [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.enc_layers = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"moonshine encoder layers past",
       [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "moonshine: stt.moonshine.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"moonshine decoder layers at", [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.dec_layers = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"moonshine decoder layers past",
       [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "moonshine: stt.moonshine.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"moonshine heads past",
       [](GgufBuilder& b) {
         // A width of 258 shared by 129 heads leaves two values a head, so the division comes out
         // even and the head count is the thing out of range. Both head counts are raised
         // together, and the first and last stem channels follow the new width. The gigaam,
         // medasr, sensevoice and parakeet head rows use the same 258 and 129.
         moonshine_file(b, [](MN& f) { f.d_model = 258, f.enc_heads = 129, f.dec_heads = 129, f.channels = {258, 32, 258}; });
       },
       4, "moonshine: stt.moonshine.encoder.n_heads (129) exceeds the engine's limit of 128"},
      {"moonshine positions at",
       [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.max_positions = at(kMaxTextPositions); }); }, kRuns, nullptr},
      {"moonshine positions past",
       [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.max_positions = past(kMaxTextPositions); }); }, 4,
       "moonshine: stt.moonshine.decoder.max_position_embeddings (131073) exceeds the engine's limit of 131072"},
      {"moonshine cache past",
       [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.max_positions = at(kMaxTextPositions), f.dec_layers = 43; }); },
       4,
       "moonshine: decoder KV cache values (max_position_embeddings x d_model x n_layers) (270532608) exceeds the "
       "engine's limit of 268435456"},
      {"moonshine vocabulary past",
       [](GgufBuilder& b) {
         // The vocabulary size is patched in the header alone, so the test does not have to write
         // a million token strings. The same is done for the other families with a vocabulary row.
         moonshine_file(b, {}, [](GgufBuilder& k) { k.u32("stt.moonshine.decoder.vocab_size", past(kMaxVocab)); });
       },
       4, "moonshine: stt.moonshine.decoder.vocab_size (1048577) exceeds the engine's limit of 1048576"},
      {"moonshine kernel at", [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.kernels = {static_cast<int32_t>(at(kMaxKernel)), 5, 3}; }); },
       kRuns, nullptr},
      {"moonshine kernel past",
       [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.kernels = {7, 5, static_cast<int32_t>(past(kMaxKernel))}; }); }, 4,
       "moonshine: stt.moonshine.conv_stem.kernel_sizes[2] (257) exceeds the engine's limit of 256"},
      {"moonshine frame rate at",
       [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.strides = {4, 2, 2}; }); }, kRuns, nullptr},
      {"moonshine frame rate past",
       [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.strides = {4, 2, 1}; }); }, 4,
       "moonshine: encoder frames per second (16000 / stride product) (2000) exceeds the engine's limit of 1000"},
      {"moonshine head padding past",
       [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.pad_head_dim = 257; }); }, 4,
       "moonshine: stt.moonshine.pad_head_dim_to_multiple_of (257) exceeds the engine's limit of 256"},
      // 12-wide heads x 0.1: no dimension turns, the positions are in no graph.
      {"moonshine rotary over no dimensions",
       [](GgufBuilder& b) { moonshine_file(b, [](MN& f) { f.partial_rotary_factor = 0.1f; }); }, kRuns, nullptr},

      // qwen3_asr
      {"qwen3_asr encoder layers at",
       [](GgufBuilder& b) { qwen3_file(b, [](QF& f) { f.enc_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"qwen3_asr encoder layers past",
       [](GgufBuilder& b) { qwen3_file(b, [](QF& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "qwen3_asr: stt.qwen3_asr.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"qwen3_asr decoder layers at",
       [](GgufBuilder& b) { qwen3_file(b, [](QF& f) { f.dec_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"qwen3_asr decoder layers past",
       [](GgufBuilder& b) { qwen3_file(b, [](QF& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "qwen3_asr: stt.qwen3_asr.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"qwen3_asr window at",
       [](GgufBuilder& b) { qwen3_file(b, [](QF& f) { f.n_window = at(kMaxAudioPositions / 2); }); }, kRuns, nullptr},
      {"qwen3_asr window past",
       [](GgufBuilder& b) { qwen3_file(b, [](QF& f) { f.n_window = past(kMaxAudioPositions / 2); }); }, 4,
       "qwen3_asr: encoder chunk frames (2 x stt.qwen3_asr.encoder.n_window) (8194) exceeds the engine's limit of "
       "8192"},
      {"qwen3_asr hop past",
       [](GgufBuilder& b) { qwen3_file(b, [](QF& f) { f.u32_override["stt.frontend.hop_length"] = past(kMaxHop); }); },
       4, "qwen3_asr: stt.frontend.hop_length (4097) exceeds the engine's limit of 4096"},
      {"qwen3_asr positions past",
       [](GgufBuilder& b) { qwen3_file(b, [](QF& f) { f.max_positions = past(kMaxTextPositions); }); }, 4,
       "qwen3_asr: stt.qwen3_asr.decoder.max_position_embeddings (131073) exceeds the engine's limit of 131072"},
      {"qwen3_asr vocabulary past",
       [](GgufBuilder& b) {
         // The override map changes this one key when the file is filled, and the fixture's own
         // vocabulary stays small. The file therefore contradicts itself, and the expected message
         // shows that the ceiling is reported first.
         qwen3_file(b, [](QF& f) { f.u32_override["stt.qwen3_asr.decoder.vocab_size"] = past(kMaxVocab); });
       },
       4, "qwen3_asr: stt.qwen3_asr.decoder.vocab_size (1048577) exceeds the engine's limit of 1048576"},

      // moss
      {"moss encoder layers at", [](GgufBuilder& b) { moss_file(b, [](MO& f) { f.enc_layers = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"moss encoder layers past",
       [](GgufBuilder& b) { moss_file(b, [](MO& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "moss: stt.moss.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"moss decoder layers at", [](GgufBuilder& b) { moss_file(b, [](MO& f) { f.dec_layers = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"moss decoder layers past",
       [](GgufBuilder& b) { moss_file(b, [](MO& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "moss: stt.moss.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"moss source positions at",
       [](GgufBuilder& b) { moss_file(b, [](MO& f) { f.max_source = at(kMaxAudioPositions); }); }, kRuns, nullptr},
      {"moss source positions past",
       [](GgufBuilder& b) { moss_file(b, [](MO& f) { f.max_source = past(kMaxAudioPositions); }); }, 4,
       "moss: stt.moss.encoder.max_source_positions (8193) exceeds the engine's limit of 8192"},
      {"moss positions past",
       [](GgufBuilder& b) { moss_file(b, [](MO& f) { f.max_positions = past(kMaxTextPositions); }); }, 4,
       "moss: stt.moss.decoder.max_position_embeddings (131073) exceeds the engine's limit of 131072"},
      {"moss hop past",
       [](GgufBuilder& b) { moss_file(b, [](MO& f) { f.u32_override["stt.frontend.hop_length"] = past(kMaxHop); }); },
       4, "moss: stt.frontend.hop_length (4097) exceeds the engine's limit of 4096"},
      {"moss chunk past",
       [](GgufBuilder& b) {
         // A window one sample past the ceiling, 2097153, which is also no whole number of hops
         // for any ordinary hop. The message has to name the ceiling all the same.
         moss_file(b, [](MO& f) { f.u32_override["stt.frontend.n_samples"] = past(orlay::kMaxWindowSamples); });
       },
       4, "moss: stt.frontend.n_samples (2097153) exceeds the engine's limit of 2097152"},
      {"moss adaptor width of the decoder",
       [](GgufBuilder& b) { moss_file(b, [](MO& f) { f.u32_override["stt.moss.adaptor.input_dim"] = 32 * 4; }); }, 4,
       "moss: adaptor_input_dim (128) != enc_d_model (16) * merge (4)"},
      {"moss audio id past the vocabulary",
       [](GgufBuilder& b) { moss_file(b, [](MO& f) { f.u32_override["stt.moss.audio_token_id"] = 300; }); }, 4,
       "moss: audio_token_id=300 outside the decoder vocabulary [0, 300)"},

      // funasr_nano
      {"funasr_nano encoder layers at",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.enc_blocks = at(kMaxLayers), f.tp_blocks = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"funasr_nano encoder layers past",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.enc_blocks = past(kMaxLayers); }); }, 4,
       "funasr_nano: stt.funasr_nano.encoder.n_blocks (129) exceeds the engine's limit of 128"},
      {"funasr_nano tp layers past",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.tp_blocks = past(kMaxLayers); }); }, 4,
       "funasr_nano: stt.funasr_nano.encoder.tp_blocks (129) exceeds the engine's limit of 128"},
      {"funasr_nano adaptor blocks past",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.ad_blocks = past(kMaxLayers); }); }, 4,
       "funasr_nano: stt.funasr_nano.adaptor.n_blocks (129) exceeds the engine's limit of 128"},
      {"funasr_nano decoder layers at",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.dec_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"funasr_nano decoder layers past",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "funasr_nano: stt.funasr_nano.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"funasr_nano decoder layers wrapping negative",
       [](GgufBuilder& b) {
         // As an unsigned value this is 4294967295, but read into a signed 32-bit integer it would
         // be -1, and -1 passes a check that only asks whether the count exceeds 128. The expected
         // message is therefore a different one: the value is reported as out of range when the
         // key is read, before any ceiling is applied.
         funasr_nano_file(b, [](FN& f) { f.u32_override["stt.funasr_nano.decoder.n_layers"] = 0xFFFFFFFFu; });
       },
       4, "funasr_nano: KV \"stt.funasr_nano.decoder.n_layers\" value 4294967295 is out of range"},
      {"funasr_nano encoder heads past",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.d_model = 258, f.enc_heads = past(orlay::kMaxHeads); }); },
       4, "funasr_nano: stt.funasr_nano.encoder.n_heads (129) exceeds the engine's limit of 128"},
      {"funasr_nano kernel at",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.kernel = at(kMaxKernel) - 1; }); }, kRuns, nullptr},
      {"funasr_nano kernel past",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.kernel = past(kMaxKernel); }); }, 4,
       "funasr_nano: stt.funasr_nano.encoder.kernel_size (257) exceeds the engine's limit of 256"},
      {"funasr_nano vocabulary past",
       [](GgufBuilder& b) {
         // One token past the vocabulary ceiling, in the header only. The key name carries the
         // family's own prefix, so a slip in copying a row from another family would show as a
         // file that loads.
         funasr_nano_file(b, [](FN& f) { f.u32_override["stt.funasr_nano.decoder.vocab_size"] = past(kMaxVocab); });
       },
       4, "funasr_nano: stt.funasr_nano.decoder.vocab_size (1048577) exceeds the engine's limit of 1048576"},
      {"funasr_nano positions past",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.max_positions = past(kMaxTextPositions); }); }, 4,
       "funasr_nano: stt.funasr_nano.decoder.max_position_embeddings (131073) exceeds the engine's limit of 131072"},
      {"funasr_nano sample rate past",
       [](GgufBuilder& b) {
         // The limit of 192000 is written out here as a number, unlike most rows, which take
         // theirs from the shared constants. If that limit changes, both the value and the message
         // of this row have to follow.
         funasr_nano_file(b, [](FN& f) { f.u32_override["stt.frontend.sample_rate"] = 192001; });
       },
       4, "funasr_nano: stt.frontend.sample_rate (192001) exceeds the engine's limit of 192000"},
      {"funasr_nano cmvn without statistics",
       [](GgufBuilder& b) { funasr_nano_file(b, [](FN& f) { f.bool_override["stt.frontend.apply_cmvn"] = true; }); },
       4, "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN statistics)"},
      {"funasr_nano adaptor input of another width",
       [](GgufBuilder& b) {
         // Both numbers are small and permitted; the trouble is that they disagree. The adaptor
         // claims an input of 24 values while the encoder gives 16, and the load must stop there.
         // Rows of this kind check that the parts of a file fit together.
         funasr_nano_file(b, [](FN& f) { f.u32_override["stt.funasr_nano.adaptor.encoder_dim"] = 24; });
       },
       4, "funasr_nano: adaptor.encoder_dim (24) != encoder d_model (16)"},
      // voxtral; 8192 encoder positions are 16384 mel frames a window, which
      // take a hop of 64 to stay within the window's samples.
      {"voxtral encoder layers at",
       [](GgufBuilder& b) { voxtral_file(b, [](VF& f) { f.enc_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"voxtral encoder layers past",
       [](GgufBuilder& b) { voxtral_file(b, [](VF& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "voxtral: stt.voxtral.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"voxtral decoder layers at",
       [](GgufBuilder& b) { voxtral_file(b, [](VF& f) { f.dec_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"voxtral decoder layers past",
       [](GgufBuilder& b) { voxtral_file(b, [](VF& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "voxtral: stt.voxtral.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"voxtral source positions at",
       [](GgufBuilder& b) {
         // 8192 positions need 16384 mel frames. At a hop of 64 that is 1048576 samples, half the
         // permitted window; at a hop of 160 it would be 2621440, past the window ceiling, and the
         // row would fail for the wrong reason. Both fields therefore have to be set together.
         voxtral_file(b, [](VF& f) {
           f.max_source = at(kMaxAudioPositions);
           f.hop = 64;
         });
       },
       kRuns, nullptr},
      {"voxtral source positions past",
       [](GgufBuilder& b) {
         voxtral_file(b, [](VF& f) {
           // Four past the ceiling and not one, which keeps the count a multiple of four. At a hop
           // of 64 the window is 16392 x 64 = 1049088 samples, still within its own limit, so the
           // position count is what gets refused.
           f.max_source = at(kMaxAudioPositions) + 4;
           f.hop = 64;
         });
       },
       4, "voxtral: stt.voxtral.encoder.max_source_positions (8196) exceeds the engine's limit of 8192"},
      {"voxtral positions at",
       [](GgufBuilder& b) { voxtral_file(b, [](VF& f) { f.max_positions = at(kMaxTextPositions); }); }, kRuns, nullptr},
      {"voxtral positions past",
       [](GgufBuilder& b) { voxtral_file(b, [](VF& f) { f.max_positions = past(kMaxTextPositions); }); }, 4,
       "voxtral: stt.voxtral.decoder.max_position_embeddings (131073) exceeds the engine's limit of 131072"},
      {"voxtral vocabulary past",
       [](GgufBuilder& b) {
         voxtral_file(b, [](VF& f) { f.u32_override["stt.voxtral.decoder.vocab_size"] = past(kMaxVocab); });
       },
       4, "voxtral: stt.voxtral.decoder.vocab_size (1048577) exceeds the engine's limit of 1048576"},
      {"voxtral hop past",
       [](GgufBuilder& b) { voxtral_file(b, [](VF& f) { f.hop = past(kMaxHop); }); }, 4,
       "voxtral: stt.frontend.hop_length (4097) exceeds the engine's limit of 4096"},
      {"voxtral window past",
       [](GgufBuilder& b) {
         // The window is overridden by itself, so its 2097153 samples match neither the hop nor
         // the frame count of the fixture. The ceiling has to be reported before that mismatch;
         // the row on a 16000-sample window covers the mismatch on its own.
         voxtral_file(b, [](VF& f) { f.u32_override["stt.frontend.n_samples"] = past(kMaxWindowSamples); });
       },
       4, "voxtral: window samples (2097153) exceeds the engine's limit of 2097152"},
      {"voxtral window against its frames",
       [](GgufBuilder& b) { voxtral_file(b, [](VF& f) { f.u32_override["stt.frontend.n_samples"] = 16000; }); }, 4,
       "voxtral: window of 16000 samples gives 100 mel frames, not nb_max_frames=96"},
      {"voxtral audio id past the vocabulary",
       [](GgufBuilder& b) { voxtral_file(b, [](VF& f) { f.u32_override["stt.voxtral.audio_token_id"] = 300; }); }, 4,
       "voxtral: audio_token_id (300) outside the decoder vocabulary [0, 300)"},
      // voxtral_realtime
      {"voxtral_realtime encoder layers at",
       [](GgufBuilder& b) { vrt_file(b, [](VR& f) { f.enc_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"voxtral_realtime encoder layers past",
       [](GgufBuilder& b) { vrt_file(b, [](VR& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "voxtral_realtime: stt.voxtral_realtime.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"voxtral_realtime decoder layers at",
       [](GgufBuilder& b) { vrt_file(b, [](VR& f) { f.dec_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"voxtral_realtime decoder layers past",
       [](GgufBuilder& b) { vrt_file(b, [](VR& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "voxtral_realtime: stt.voxtral_realtime.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"voxtral_realtime encoder window at",
       [](GgufBuilder& b) { vrt_file(b, [](VR& f) { f.enc_window = at(kMaxAudioPositions); }); }, kRuns, nullptr},
      {"voxtral_realtime encoder window past",
       [](GgufBuilder& b) { vrt_file(b, [](VR& f) { f.enc_window = past(kMaxAudioPositions); }); }, 4,
       "voxtral_realtime: stt.voxtral_realtime.encoder.sliding_window (8193) exceeds the engine's limit of 8192"},
      {"voxtral_realtime positions past",
       [](GgufBuilder& b) { vrt_file(b, [](VR& f) { f.max_positions = past(kMaxTextPositions); }); }, 4,
       "voxtral_realtime: stt.voxtral_realtime.decoder.max_position_embeddings (131073) exceeds the engine's limit of "
       "131072"},
      {"voxtral_realtime hop past",
       [](GgufBuilder& b) { vrt_file(b, [](VR& f) { f.u32_override["stt.frontend.hop_length"] = past(kMaxHop); }); },
       4, "voxtral_realtime: stt.frontend.hop_length (4097) exceeds the engine's limit of 4096"},
      {"voxtral_realtime pad id past the vocabulary",
       [](GgufBuilder& b) {
         // Valid ids run from 0 to 319, so 320 is the first one outside. Using the vocabulary size
         // itself catches a comparison that allows equality, which a much larger id would not.
         vrt_file(b, [](VR& f) { f.u32_override["stt.voxtral_realtime.streaming_pad_token_id"] = 320; });
       },
       4, "voxtral_realtime: streaming_pad_token_id id 320 outside the vocabulary of 320"},
      {"voxtral_realtime delay outside the accepted ones",
       [](GgufBuilder& b) { vrt_file(b, [](VR& f) { f.default_delay = 31; }); }, 4,
       "voxtral_realtime: default_num_delay_tokens 31 outside 1..15 and 30"},

      // ecapa_tdnn: a language identifier loads, then the recognition tool
      // finds no recognition role in it.
      {"ecapa n_fft at", [](GgufBuilder& b) { ecapa_file(b, [](ED& d) { d.n_fft = at(kMaxFft); }); }, kRoleNotServed,
       nullptr},
      {"ecapa n_fft past", [](GgufBuilder& b) { ecapa_file(b, [](ED& d) { d.n_fft = at(kMaxFft) + 2; }); }, 4,
       "ecapa_tdnn: stt.frontend.n_fft (4098) exceeds the engine's limit of 4096"},
      {"ecapa hop past",
       [](GgufBuilder& b) {
         // Although this family loads as a language identifier, the limits on the audio front end
         // hold for it as well. The status is 4 here and not the one for a role that is not
         // served, since the file is turned away before its role matters.
         ecapa_file(b, {}, [](GgufBuilder& k) { k.u32("stt.frontend.hop_length", past(kMaxHop)); });
       },
       4, "ecapa_tdnn: stt.frontend.hop_length (4097) exceeds the engine's limit of 4096"},
      {"ecapa mels past", [](GgufBuilder& b) { ecapa_file(b, [](ED& d) { d.F = past(kMaxMels); }); }, 4,
       "ecapa_tdnn: stt.frontend.num_mels (513) exceeds the engine's limit of 512"},

      // silero_vad: its own limits on the STFT and the frame.
      {"silero n_fft past",
       [](GgufBuilder& b) { silero_keys(b, [](GgufBuilder& k) { k.u32("stt.frontend.n_fft", at(kMaxFft) + 2); }); }, 4,
       "silero_vad: invalid hparams: n_fft must be even and positive, 0 < hop_length <= n_fft"},
      {"silero hop past",
       [](GgufBuilder& b) { silero_keys(b, [](GgufBuilder& k) { k.u32("stt.frontend.hop_length", 257); }); }, 4,
       "silero_vad: invalid hparams: n_fft must be even and positive, 0 < hop_length <= n_fft"},
      {"silero window past",
       [](GgufBuilder& b) { silero_keys(b, [](GgufBuilder& k) { k.u32("stt.vad.frame_samples", 16001); }); }, 4,
       "silero_vad: invalid hparams: 0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},

      // parakeet: the encoder graph grows with its layers
      {"parakeet layers at", [](GgufBuilder& b) { parakeet_file(b, [](PF& f) { f.n_layers = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"parakeet layers past", [](GgufBuilder& b) { parakeet_file(b, [](PF& f) { f.n_layers = past(kMaxLayers); }); },
       4, "parakeet: stt.parakeet.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"parakeet heads past",
       [](GgufBuilder& b) { parakeet_file(b, [](PF& f) { f.d_model = 258, f.n_heads = 129; }); }, 4,
       "parakeet: stt.parakeet.encoder.n_heads (129) exceeds the engine's limit of 128"},
      {"parakeet n_fft at",
       [](GgufBuilder& b) { parakeet_file(b, {}, [](GgufBuilder& k) { k.u32("stt.frontend.n_fft", at(kMaxFft)); }); },
       kRuns, nullptr},
      {"parakeet n_fft past",
       [](GgufBuilder& b) { parakeet_file(b, {}, [](GgufBuilder& k) { k.u32("stt.frontend.n_fft", 2 * at(kMaxFft)); }); },
       4, "parakeet: stt.frontend.n_fft (8192) exceeds the engine's limit of 4096"},
      {"parakeet mels past",
       [](GgufBuilder& b) { parakeet_file(b, {}, [](GgufBuilder& k) { k.u32("stt.frontend.num_mels", past(kMaxMels)); }); },
       4, "parakeet: stt.frontend.num_mels (513) exceeds the engine's limit of 512"},

      // granite5_ctc
      {"granite5_ctc layers at", [](GgufBuilder& b) { granite5_file(b, [](G5& f) { f.n_layers = at(kMaxLayers); }); },
       kRuns, nullptr},
      {"granite5_ctc layers past",
       [](GgufBuilder& b) { granite5_file(b, [](G5& f) { f.n_layers = past(kMaxLayers); }); }, 4,
       "granite5_ctc: stt.granite5_ctc.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"granite5_ctc heads past",
       [](GgufBuilder& b) { granite5_file(b, [](G5& f) { f.n_heads = past(orlay::kMaxHeads), f.head_dim = 1; }); }, 4,
       "granite5_ctc: stt.granite5_ctc.encoder.n_heads (129) exceeds the engine's limit of 128"},
      {"granite5_ctc context past",
       [](GgufBuilder& b) {
         // The next row shows the rule between the two fields: a context of 200 needs a table of
         // at least 199. A context of 8193 thus needs 8192, and that is what max_pos_emb is set
         // to, so the pair agrees and only the ceiling on the context is broken.
         granite5_file(b, [](G5& f) { f.context_size = past(kMaxAudioPositions), f.max_pos_emb = 8192; });
       },
       4, "granite5_ctc: stt.granite5_ctc.encoder.context_size (8193) exceeds the engine's limit of 8192"},
      {"granite5_ctc context past its position table",
       [](GgufBuilder& b) { granite5_file(b, [](G5& f) { f.context_size = 200, f.max_pos_emb = 198; }); }, 4,
       "granite5_ctc: context_size 200 needs max_pos_emb >= 199, got 198"},
      {"granite5_ctc n_fft at", [](GgufBuilder& b) { granite5_file(b, [](G5& f) { f.n_fft = at(kMaxFft); }); }, kRuns,
       nullptr},
      {"granite5_ctc n_fft past", [](GgufBuilder& b) { granite5_file(b, [](G5& f) { f.n_fft = past(kMaxFft); }); }, 4,
       "granite5_ctc: stt.frontend.n_fft (4097) exceeds the engine's limit of 4096"},

      // granite_speech
      {"granite_speech encoder layers at",
       [](GgufBuilder& b) { granite_speech_file(b, [](GS& f) { f.enc_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"granite_speech encoder layers past",
       [](GgufBuilder& b) { granite_speech_file(b, [](GS& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "granite: stt.granite.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"granite_speech decoder layers past",
       [](GgufBuilder& b) { granite_speech_file(b, [](GS& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "granite: stt.granite.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"granite_speech positions past",
       [](GgufBuilder& b) { granite_speech_file(b, [](GS& f) { f.max_positions = past(kMaxTextPositions); }); }, 4,
       "granite: stt.granite.decoder.max_position_embeddings (131073) exceeds the engine's limit of 131072"},
      {"granite_speech context past its position table",
       [](GgufBuilder& b) { granite_speech_file(b, [](GS& f) { f.context_size = 8, f.max_pos_emb = 6; }); }, 4,
       "granite: context_size (8) > max_pos_emb (6)"},
      {"granite_speech capture of block 0",
       [](GgufBuilder& b) { granite_speech_file(b, [](GS& f) { f.cat_hidden_layers = {0}; }); }, 4,
       "granite: cat_hidden_layers entry 0 names no block (blocks count from 1); the projector input would lose a "
       "capture"},
      {"granite_speech capture listed twice",
       [](GgufBuilder& b) { granite_speech_file(b, [](GS& f) { f.enc_layers = 3, f.cat_hidden_layers = {1, 1}; }); },
       4, "granite: cat_hidden_layers lists block 1 twice; each block is captured once"},
      {"granite_speech windows of five queries",
       [](GgufBuilder& b) { granite_speech_file(b, [](GS& f) { f.window = 10; }); }, 4,
       "granite: window_size / downsample_rate (10 / 2 = 5) must equal the 3 queries of proj.query"},
      {"granite_speech stacked rows of the wrong width",
       [](GgufBuilder& b) {
         // Each stacked row joins two mel frames of 8 values, so the encoder input has to be 16.
         // The value 24 would be three frames' worth: a plausible number that does not fit this
         // model. The non-autoregressive family has the same rule and the same test value.
         granite_speech_file(b, [](GS& f) { f.u32_override["stt.granite.encoder.input_dim"] = 24; });
       },
       4, "granite: encoder input_dim (24) != 2 x num_mels (8): stacked rows hold two mel frames"},
      {"granite_speech n_fft past",
       [](GgufBuilder& b) {
         // The FFT size is raised through the override map, since this writer offers no keys hook.
         // The message starts with "granite:" and not with the row's family word, because rows are
         // sorted by their name and not by the engine's prefix.
         granite_speech_file(b, [](GS& f) { f.u32_override["stt.frontend.n_fft"] = past(kMaxFft); });
       },
       4, "granite: stt.frontend.n_fft (4097) exceeds the engine's limit of 4096"},

      // granite_speech_nar
      {"granite_speech_nar encoder layers at",
       [](GgufBuilder& b) { granite_nar_file(b, [](GN& f) { f.enc_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"granite_speech_nar encoder layers past",
       [](GgufBuilder& b) { granite_nar_file(b, [](GN& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "granite_nar: stt.granite_nar.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"granite_speech_nar text layers at",
       [](GgufBuilder& b) { granite_nar_file(b, [](GN& f) { f.dec_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"granite_speech_nar text positions past",
       [](GgufBuilder& b) { granite_nar_file(b, [](GN& f) { f.max_positions = past(kMaxTextPositions); }); }, 4,
       "granite_nar: stt.granite_nar.text.max_position_embeddings (131073) exceeds the engine's limit of 131072"},
      {"granite_speech_nar one encoder layer",
       [](GgufBuilder& b) { granite_nar_file(b, [](GN& f) { f.enc_layers = 1, f.layer_indices = {-1}; }); }, 4,
       "granite_nar: encoder.n_layers (1) < 2: the character CTC head after block n_layers / 2 needs two"},
      {"granite_speech_nar stacked rows of the wrong width",
       [](GgufBuilder& b) {
         granite_nar_file(b, [](GN& f) { f.u32_override["stt.granite_nar.encoder.input_dim"] = 24; });
       },
       4, "granite_nar: encoder.input_dim (24) != 2 x num_mels (8)"},
      {"granite_speech_nar captures of another width",
       [](GgufBuilder& b) {
         // The projector claims 8 values from each captured layer and the encoder gives 16. The
         // two numbers come from different keys, so neither is wrong by itself, and only comparing
         // them reveals the problem.
         granite_nar_file(b, [](GN& f) { f.u32_override["stt.granite_nar.projector.encoder_dim"] = 8; });
       },
       4, "granite_nar: projector.encoder_dim (8) != encoder.hidden (16)"},
      {"granite_speech_nar context past its position table",
       [](GgufBuilder& b) { granite_nar_file(b, [](GN& f) { f.context_size = 8; }); }, 4,
       "granite_nar: context_size (8) - 1 > max_pos_emb (6): positions past the relative table"},
      {"granite_speech_nar downsample 0",
       [](GgufBuilder& b) {
         // A rate of zero must be caught before it is used as a divisor, since an integer
         // remainder by zero would kill the process. The test would then see a signal in place of
         // status 4 and its one line. The message is shared with the ordinary case in the next
         // row.
         granite_nar_file(b, [](GN& f) { f.u32_override["stt.granite_nar.projector.downsample_rate"] = 0; });
       },
       4, "granite_nar: projector.block_size (6) is not a multiple of downsample_rate (0)"},
      {"granite_speech_nar block not a multiple of the downsample",
       [](GgufBuilder& b) {
         // 6 divided by 4 leaves 2, so the block cannot be cut into whole steps. Together with the
         // zero row this covers both ways in which the same check refuses a rate.
         granite_nar_file(b, [](GN& f) { f.u32_override["stt.granite_nar.projector.downsample_rate"] = 4; });
       },
       4, "granite_nar: projector.block_size (6) is not a multiple of downsample_rate (4)"},
      {"granite_speech_nar query heads not a multiple of key heads",
       [](GgufBuilder& b) { granite_nar_file(b, [](GN& f) { f.dec_kv_heads = 3; }); }, 4,
       "granite_nar: text.n_heads (4) is not a multiple of n_kv_heads (3)"},
      {"granite_speech_nar draft past the vocabulary",
       [](GgufBuilder& b) { granite_nar_file(b, [](GN& f) { f.bpe_classes = 302; }); }, 4,
       "granite_nar: encoder.bpe_output_dim (302) with blank 0 names tokens past vocab_size (300)"},
      // sortformer: a diarizer loads, then the recognition tool finds no
      // recognition role in it; carried in a parakeet file it rides along
      // with the transcription.
      {"sortformer layers at", [](GgufBuilder& b) { sortformer_file(b, [](SO& f) { f.layers = at(kMaxLayers); }); },
       kRoleNotServed, nullptr},
      {"sortformer layers past",
       [](GgufBuilder& b) { sortformer_file(b, [](SO& f) { f.layers = past(kMaxLayers); }); }, 4,
       "sortformer: stt.sortformer.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"sortformer transformer layers past",
       [](GgufBuilder& b) { sortformer_file(b, [](SO& f) { f.tf_layers = past(kMaxLayers); }); }, 4,
       "sortformer: stt.sortformer.transformer.n_layers (129) exceeds the engine's limit of 128"},
      {"sortformer speakers past",
       [](GgufBuilder& b) { sortformer_file(b, [](SO& f) { f.speakers = past(orlay::kMaxHeads); }); }, 4,
       "sortformer: stt.sortformer.max_speakers (129) exceeds the engine's limit of 128"},
      {"parakeet carrying a diarizer", [](GgufBuilder& b) { sortformer_file(b, {}, true); }, kRuns, nullptr},
      {"parakeet carrying a diarizer of too many layers",
       [](GgufBuilder& b) { sortformer_file(b, [](SO& f) { f.layers = past(kMaxLayers); }, true); }, 4,
       "sortformer: stt.sortformer.encoder.n_layers (129) exceeds the engine's limit of 128"},
      // moonshine_streaming
      {"moonshine_streaming encoder layers at",
       [](GgufBuilder& b) { moonshine_streaming_file(b, [](MS& f) { f.enc_layers = at(kMaxLayers); }); }, kRuns,
       nullptr},
      {"moonshine_streaming encoder layers past",
       [](GgufBuilder& b) { moonshine_streaming_file(b, [](MS& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "moonshine_streaming: stt.moonshine_streaming.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"moonshine_streaming decoder layers past",
       [](GgufBuilder& b) { moonshine_streaming_file(b, [](MS& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "moonshine_streaming: stt.moonshine_streaming.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"moonshine_streaming rotary over no dimensions",
       [](GgufBuilder& b) { moonshine_streaming_file(b, [](MS& f) { f.partial_rotary_factor = 0.1f; }); }, kRuns,
       nullptr},
      {"moonshine_streaming positions at",
       [](GgufBuilder& b) { moonshine_streaming_file(b, [](MS& f) { f.max_positions = at(kMaxAudioPositions); }); },
       kRuns, nullptr},
      {"moonshine_streaming positions past",
       [](GgufBuilder& b) { moonshine_streaming_file(b, [](MS& f) { f.max_positions = past(kMaxAudioPositions); }); },
       4,
       "moonshine_streaming: stt.moonshine_streaming.decoder.max_position_embeddings (8193) exceeds the engine's "
       "limit of 8192"},
      {"moonshine_streaming left window 0",
       [](GgufBuilder& b) { moonshine_streaming_file(b, [](MS& f) { f.windows = {3, 2, 0, 1}; }); }, 4,
       "moonshine_streaming: encoder layer 1 sliding window (0, 1) out of range (left 1..8192, right 0..8192)"},
      {"moonshine_streaming widths differ without the projection",
       [](GgufBuilder& b) { moonshine_streaming_file(b, [](MS& f) { f.has_proj = false; }); }, 4,
       "moonshine_streaming: enc_h (32) != dec_h (48) but adapter_has_proj=false"},
      // 32 positions of 64 samples: a second of audio is past the adapter's reach.
      {"moonshine_streaming audio past the adapter positions",
       [](GgufBuilder& b) { moonshine_streaming_file(b, [](MS& f) { f.max_positions = 32; }); },
       ORLAY_ERR_AUDIO_TOO_LONG, nullptr},
      // canary_qwen
      {"canary_qwen encoder layers at",
       [](GgufBuilder& b) { canary_qwen_file(b, [](CQ& f) { f.enc_layers = at(kMaxLayers); }); }, kRuns, nullptr},
      {"canary_qwen encoder layers past",
       [](GgufBuilder& b) { canary_qwen_file(b, [](CQ& f) { f.enc_layers = past(kMaxLayers); }); }, 4,
       "canary_qwen: stt.canary_qwen.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"canary_qwen decoder layers past",
       [](GgufBuilder& b) { canary_qwen_file(b, [](CQ& f) { f.dec_layers = past(kMaxLayers); }); }, 4,
       "canary_qwen: stt.canary_qwen.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"canary_qwen decoder layers wrapping negative",
       [](GgufBuilder& b) {
         // The same wrapping value as in the funasr_nano row: 4294967295 unsigned, -1 if narrowed.
         // It is repeated because each family reads its own keys, and the message must show the
         // number as stored in the file and not as a negative one.
         canary_qwen_file(b, [](CQ& f) { f.u32_override["stt.canary_qwen.decoder.n_layers"] = 0xFFFFFFFFu; });
       },
       4, "canary_qwen: KV \"stt.canary_qwen.decoder.n_layers\" value 4294967295 is out of range"},
      {"canary_qwen positions past",
       [](GgufBuilder& b) { canary_qwen_file(b, [](CQ& f) { f.max_positions = past(kMaxTextPositions); }); }, 4,
       "canary_qwen: stt.canary_qwen.decoder.max_position_embeddings (131073) exceeds the engine's limit of 131072"},
      {"canary_qwen vocabulary past",
       [](GgufBuilder& b) {
         // Only the key goes past the ceiling; the locator row below shows that the fixture's real
         // vocabulary is 300. The message must quote the claimed 1048577.
         canary_qwen_file(b, [](CQ& f) { f.u32_override["stt.canary_qwen.decoder.vocab_size"] = past(kMaxVocab); });
       },
       4, "canary_qwen: stt.canary_qwen.decoder.vocab_size (1048577) exceeds the engine's limit of 1048576"},
      {"canary_qwen kernel past",
       [](GgufBuilder& b) { canary_qwen_file(b, [](CQ& f) { f.kernel = past(kMaxKernel); }); }, 4,
       "canary_qwen: stt.canary_qwen.encoder.conv_kernel (257) exceeds the engine's limit of 256"},
      {"canary_qwen zero key/value heads",
       [](GgufBuilder& b) {
         // Head counts are used as divisors, so zero has to be refused and not only values that
         // are too large. The expected line prints all the numbers that the check covers, although
         // just one of them is wrong here.
         canary_qwen_file(b, [](CQ& f) { f.u32_override["stt.canary_qwen.decoder.n_kv_heads"] = 0; });
       },
       4,
       "canary_qwen: head counts and sample_rate must be positive (dec.n_heads=4 dec.n_kv_heads=0 enc.n_heads=2 "
       "sample_rate=16000)"},
      {"canary_qwen locator outside the vocabulary",
       [](GgufBuilder& b) {
         // The id is compared with the vocabulary of this file, 300, and not with the general
         // ceiling of 1048576, which 70000 would pass. The interval in the message is half open:
         // 299 is the last valid id.
         canary_qwen_file(b, [](CQ& f) { f.u32_override["stt.canary_qwen.perception.audio_locator_id"] = 70000; });
       },
       4, "canary_qwen: audio_locator_id (70000) outside the decoder vocabulary [0, 300)"},
  };
}

// A newline at the end does not produce an extra empty line, so "a\nb\n" gives two entries and an
// empty string gives none. The test that demands exactly one engine line depends on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The family a row belongs to: the first word of its name.
std::string family_of(const char* name) {
  const std::string n = name;
  // Without a space, find returns npos and the whole name is the family. Since whole words are
  // compared, moonshine rows stay apart from moonshine_streaming ones. The word belongs to the row
  // and not to the architecture: the parakeet rows that carry a diarizer run with parakeet, though
  // sortformer_file writes them.
  return n.substr(0, n.find(' '));
}

// Lists each family once, in the order in which the table first mentions it. Removing duplicates
// is required and not just tidy: the words become test names, and googletest rejects an
// instantiation in which two names are equal. A new family needs no entry here, only rows in the
// table.
std::vector<std::string> families() {
  std::vector<std::string> out;
  for (const HostileCase& c : cases()) {
    const std::string f = family_of(c.name);
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

// Gives every test in the file a directory of its own with the one-second tone in it. The plain
// test and both parameterized classes build on it, so a skip or failure in SetUp applies to all of
// them.
class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whisper fixture takes its token texts from the shared data, so nothing useful can be
    // built without that folder. The check is made for every family and not only for whisper.
    // Skipping inside SetUp also keeps the test body from running.
    if (!fs::exists(orlay_testing::shared_data_dir() / "whisper" / "gpt2.tiktoken")) {
      GTEST_SKIP() << "shared data missing: " << orlay_testing::shared_data_dir();
    }
    wav_ = dir_.file("tone.wav");
    // A fatal failure in SetUp stops the test before its body, so no child process is started on a
    // tone that could not be written.
    ASSERT_TRUE(write_tone(wav_));
  }
  // Files are put here under fixed names, such as model.gguf and stderr.txt, and are overwritten
  // from row to row. Each test object has its own member, which is what allows several families to
  // run at the same time.
  orlay_testing::TempDir dir_;
  fs::path wav_;
};

// One test per family, so the families' rows run side by side.
class HostileFamilies : public HostileFiles, public ::testing::WithParamInterface<std::string> {};

// For each row of its family, writes the model, runs the real tool on the tone as a child process,
// then judges the exit status and the error output. A separate process is essential: an abort or a
// failed allocation ends only the child, and the address-space cap does not touch the test program
// itself.
TEST_P(HostileFamilies, EveryFamilyHoldsItsCeilingsThroughTheTool) {
  for (const HostileCase& c : cases()) {
    if (family_of(c.name) != GetParam()) continue;
    // Adds the row's name to each failure reported below, as one test covers many rows. EXPECT
    // failures let the remaining rows run; a failed ASSERT ends the whole family's test at that
    // row.
    SCOPED_TRACE(c.name);
    const fs::path model = dir_.file("model.gguf");
    {
      // The builder lives in a block of its own, so its copy of the weights is released before the
      // child starts. The file has to be complete on disk by then, hence the ASSERT on the write.
      GgufBuilder b;
      c.write(b);
      ASSERT_TRUE(b.write(model.string()));
    }
    orlay_testing::ChildStreams streams;
    streams.output = dir_.file("stdout.txt");
    streams.error = dir_.file("stderr.txt");
    // Under AddressSanitizer the constant is 0, and the child runs without a bound. In other
    // builds, a loader that believes a huge size in the header meets the cap here and cannot take
    // the machine's memory.
    streams.address_space_cap = kAddressSpaceCap;
    const int status = orlay_testing::run_child(
        {ORLAY_RUN_PROGRAM, "--model", model.string(), "--wav", wav_.string(), "--threads", "2"}, {}, streams);
    const std::string err = slurp(streams.error);
    // -1: killed by a signal (an abort) rather than exiting with a status.
    if (c.status == kRuns) {
      // With random weights, a decoder may reach its token budget or repeat itself, and both count
      // as having run. Any other status fails the row, including the -1 for a killed child. The
      // error output is attached because the status alone seldom tells the reason.
      EXPECT_TRUE(status == 0 || status == ORLAY_ERR_OUTPUT_TRUNCATED || status == ORLAY_ERR_OUTPUT_REPETITION)
          << status << "\n"
          << err;
    } else {
      EXPECT_EQ(status, c.status) << err;
    }
    std::vector<std::string> engine_lines;
    for (const std::string& line : lines_of(err)) {
      // The tool starts its own complaints with its name, so what remains came through the log
      // callback. The timing lines lack that prefix too, but the tool returns before printing them
      // when a load is refused, so they cannot disturb the count in a refusal row.
      if (line.rfind("orlay-run:", 0) != 0) engine_lines.push_back(line);
    }
    if (c.refusal != nullptr) {
      // This has to be an ASSERT, since the next line reads element 0. Requiring exactly one line
      // also rules out a refusal that is followed by further complaints from later stages of the
      // load.
      ASSERT_EQ(engine_lines.size(), 1u) << err;
      EXPECT_EQ(engine_lines[0], c.refusal);
    } else {
      // Covers the rows where the file must load, including those that end with a role or
      // audio-length error. A file exactly at a ceiling must not even draw a warning about a
      // limit, which the exit status alone would not show.
      EXPECT_EQ(err.find("limit"), std::string::npos) << err;
    }
  }
}

// A voxtral file whose head spells a known answer: the tool prints it.
TEST_F(HostileFiles, VoxtralFileTranscribesThroughTheTool) {
  const fs::path model = dir_.file("voxtral.gguf");
  {
    GgufBuilder b;
    voxtral_file(b, [](orlay_testing::VoxtralFixture& f) {
      // Undoes the default of voxtral_file, which ends the answer at once. This works because the
      // callback runs after the defaults and before the file is filled. A single decoder layer is
      // enough to spell out the transcript.
      f.eos_first = false;
      f.transcript = "quick fox";
      f.answer = "";
      f.dec_layers = 1;
    });
    ASSERT_TRUE(b.write(model.string()));
  }
  orlay_testing::ChildStreams streams;
  streams.output = dir_.file("stdout.txt");
  streams.error = dir_.file("stderr.txt");
  const int status = orlay_testing::run_child(
      {ORLAY_RUN_PROGRAM, "--model", model.string(), "--wav", wav_.string(), "--threads", "2"}, {}, streams);
  EXPECT_EQ(status, 0) << slurp(streams.error);
  // The whole of standard output is compared, including the newline that the tool adds. It
  // therefore also checks that timings and log lines go to the error stream and do not mix with
  // the text.
  EXPECT_EQ(slurp(streams.output), "quick fox\n");
}

// The generator returns the family word unchanged as the test's suffix, so one family can be
// chosen with a filter ending in, say, /whisper. The words come from the table itself, so a family
// gets its test as soon as it has a row.
INSTANTIATE_TEST_SUITE_P(Families, HostileFamilies, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Every recognition family's fixture, loaded by the real service as the
// program asks it to (a tier's file) and transcribed there: the service
// answers with a final event holding the tool's text.
struct ServedFamily {
  // Names the test and selects the entry inside it. Unlike the row names in the table of ceilings
  // it is a single word, so the full architecture name is used and no part is cut off.
  const char* name;
  std::function<void(GgufBuilder&)> write;
  // The same text as the tool; else only some text. Whisper samples with a
  // random seed on random weights; the service asks sensevoice for "auto",
  // which reads the language from the first token, where the tool leaves the
  // language to the model.
  bool same_text = true;
};

// Only families that transcribe are listed; the language, voice-activity and diarizer models have
// no text to compare. Each file is the default fixture, with {} passed where the writer requires
// an edit. An entry that leaves out the third value gets same_text = true, the stricter
// comparison, and the two exceptions say false outright.
std::vector<ServedFamily> served_families() {
  return {
      {"whisper", [](GgufBuilder& b) { whisper_file(b); }, false},
      {"gigaam", [](GgufBuilder& b) { gigaam_file(b, {}); }},
      {"parakeet", [](GgufBuilder& b) { parakeet_file(b, {}); }},
      {"medasr", [](GgufBuilder& b) { medasr_file(b, {}); }},
      {"sensevoice", [](GgufBuilder& b) { sensevoice_file(b, {}); }, false},
      {"cohere", [](GgufBuilder& b) { cohere_file(b, {}); }},
      {"canary", [](GgufBuilder& b) { canary_file(b, {}); }},
      {"moonshine", [](GgufBuilder& b) { moonshine_file(b, {}); }},
      {"moonshine_streaming", [](GgufBuilder& b) { moonshine_streaming_file(b, {}); }},
      {"qwen3_asr", [](GgufBuilder& b) { qwen3_file(b, {}); }},
      {"moss", [](GgufBuilder& b) { moss_file(b, {}); }},
      {"funasr_nano", [](GgufBuilder& b) { funasr_nano_file(b, {}); }},
      {"voxtral", [](GgufBuilder& b) { voxtral_file(b, {}); }},
      {"voxtral_realtime", [](GgufBuilder& b) { vrt_file(b, {}); }},
      {"granite5_ctc", [](GgufBuilder& b) { granite5_file(b, {}); }},
      {"granite_speech", [](GgufBuilder& b) { granite_speech_file(b, {}); }},
      {"granite_speech_nar", [](GgufBuilder& b) { granite_nar_file(b, {}); }},
      {"canary_qwen", [](GgufBuilder& b) { canary_qwen_file(b, {}); }},
  };
}

// Reduces the list to the names that instantiate the tests. Duplicates are not removed here, so
// every entry in served_families() needs a name of its own.
std::vector<std::string> served_family_names() {
  std::vector<std::string> names;
  for (const ServedFamily& f : served_families()) names.push_back(f.name);
  return names;
}

class ServedFamilies : public HostileFiles, public ::testing::WithParamInterface<std::string> {};

// Runs one model file through both programs and compares what they say. The tool goes first and
// provides the reference text; then the service is started and takes a load, a transcription and a
// shutdown in turn, each as one JSON line. The next request is sent only after the answer to the
// previous one has been read, so events cannot be confused.
TEST_P(ServedFamilies, TheServiceTranscribesAsTheTool) {
  for (const ServedFamily& f : served_families()) {
    // The parameter is just the name; the entry with its writer is looked up again here. Names are
    // unique, so the body below runs for one entry.
    if (GetParam() != f.name) continue;
    const fs::path model = dir_.file("model.gguf");
    {
      GgufBuilder b;
      f.write(b);
      ASSERT_TRUE(b.write(model.string()));
    }
    orlay_testing::ChildStreams streams;
    streams.output = dir_.file("stdout.txt");
    streams.error = dir_.file("stderr.txt");
    // JSON output is asked for because it marks bytes that are not valid UTF-8 with U+FFFD, which
    // the comparison below looks for. The status must be exactly 0 here; the truncated and
    // repetitive endings that the ceiling rows accept would fail this test.
    ASSERT_EQ(orlay_testing::run_child(
                  {ORLAY_RUN_PROGRAM, "--model", model.string(), "--wav", wav_.string(), "--json"}, {}, streams),
              0)
        << slurp(streams.error);
    const std::string tool_text = nlohmann::json::parse(slurp(streams.output)).at("text").get<std::string>();

    ql_local_testing::ServiceProcess service(QL_LOCAL_PROGRAM);
    // The service may put log events between its answers, so these are skipped until another line
    // arrives. A line without the log mark ends the loop, even an empty one; the checks at the
    // call sites then fail and show what was read.
    const auto next_event = [&] {
      std::string line = service.read_line(120000);
      while (line.find(R"("type":"log")") != std::string::npos) line = service.read_line(120000);
      return line;
    };
    // Converting the path through nlohmann::json gives a quoted and escaped string, which is why
    // the raw text around it has no quotes of its own. The final newline ends the request. Every
    // family is loaded under the same tier and file names, so the service has to recognize the
    // architecture from the file and not from the request.
    service.send(R"({"type":"load","id":2,"tierId":"local-english","runtime":"ql-rt-1","files":[{"fileId":"english-v1","path":)" +
                 nlohmann::json(model.string()).dump() + R"(}],"aux":[],"device":"cpu","threads":2})" "\n");
    const std::string loaded = next_event();
    // rfind with position 0 is a test for a prefix, so fields after the tier are free to vary. It
    // does fix the order of the first three fields. An ASSERT is used because transcription makes
    // no sense if the load failed.
    ASSERT_EQ(loaded.rfind(R"({"type":"loaded","id":2,"tierId":"local-english")", 0), 0u) << loaded;
    service.send(R"({"type":"transcribe_file","id":3,"takeId":"t1","tierId":"local-english","path":)" +
                 nlohmann::json(wav_.string()).dump() + R"(,"lang":"auto"})" "\n");
    const std::string final_line = next_event();
    // Parsing with exceptions turned off returns a discarded value for bad input, so the failure
    // can show the offending line. Parsing the tool's output above works differently and throws,
    // which googletest reports as a failure too.
    const nlohmann::json got = nlohmann::json::parse(final_line, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << final_line;
    EXPECT_EQ(got.value("type", ""), "final") << final_line;
    // Random byte tokens need not form UTF-8: both sides then carry repaired text.
    if (!f.same_text) {
      // Only the presence of text is compared: both sides must be empty, or both must have
      // something. A missing text field counts as empty here, while the check of the event type
      // above has already caught an error event.
      EXPECT_EQ(got.value("text", "").empty(), tool_text.empty()) << final_line;
    } else if (tool_text.find("\xEF\xBF\xBD") == std::string::npos) {
      // EF BF BD is U+FFFD in UTF-8, the mark the tool's JSON output puts in place of invalid
      // bytes. If it occurs in the reference, the exact comparison is left out, and the test then
      // asks only for a final event.
      EXPECT_EQ(got.value("text", ""), tool_text) << final_line;
    }
    service.send(R"({"type":"shutdown","id":4})" "\n");
    // The service must end by itself with status 0 after the request. This catches a crash while
    // the model and session are being torn down, which the transcript would not show.
    EXPECT_EQ(service.wait_exit(), 0);
  }
}

// Gives each transcribing family its own test, named by the same word as in the list. The
// instantiation prefix Families is used twice in this file, which is allowed because the test
// classes differ.
INSTANTIATE_TEST_SUITE_P(Families, ServedFamilies, ::testing::ValuesIn(served_family_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
