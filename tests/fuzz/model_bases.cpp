// The model fuzz target's base files: each family's test fixture, small and
// quick to run (one encoder and one decoder layer where the fixture offers
// it, decoders that end after a word).
#include "model_bases.h"

#include <functional>
#include <map>
#include <set>

#include "arch/canary/tests/canary_fixture.h"
#include "arch/canary_qwen/tests/canary_qwen_fixture.h"
#include "arch/cohere/tests/cohere_fixture.h"
#include "arch/ecapa_tdnn/tests/ecapa_fixture.h"
#include "arch/funasr_nano/tests/funasr_nano_fixture.h"
#include "arch/gigaam/tests/gigaam_fixture.h"
#include "arch/granite5_ctc/tests/granite5_fixture.h"
#include "arch/granite_speech/tests/granite_speech_fixture.h"
#include "arch/granite_speech_nar/tests/granite_speech_nar_fixture.h"
#include "arch/medasr/tests/medasr_fixture.h"
#include "arch/moonshine/tests/moonshine_fixture.h"
#include "arch/moonshine_streaming/tests/moonshine_streaming_fixture.h"
#include "arch/moss/tests/moss_fixture.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "arch/qwen3_asr/tests/qwen3_fixture.h"
#include "arch/sensevoice/tests/sensevoice_fixture.h"
#include "arch/sortformer/tests/sortformer_fixture.h"
#include "arch/voxtral/tests/voxtral_fixture.h"
#include "arch/voxtral_realtime/tests/vrt_fixture.h"
#include "arch/whisper/tests/chain_fixture.h"
#include "gguf/gguf_keys.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/whisper_fixture.h"

namespace ql::fuzz {

namespace {

using orlay_testing::GgufBuilder;
// U+2581, the mark SentencePiece puts before a word, then the word itself. Keep the literal split
// in two: a hex escape takes in every hex digit after it, so a word starting with a to f would be
// swallowed.
const std::string kHello = "\xE2\x96\x81" "hello";

// The name is what model_base matches, the folder under tests/fuzz-regressions/model and the entry
// in scripts/fuzz.sh, so a rename touches all three. Saved recipes pick slots by index: a fixture
// change that adds or drops a key can point them at other values. The lambdas read kHello when
// they run, not when the table is built, so model_base must not be called from another file's
// static initializer.
const std::vector<std::pair<std::string, std::function<void(GgufBuilder&)>>>& writers() {
  static const std::vector<std::pair<std::string, std::function<void(GgufBuilder&)>>> table = {
      {"parakeet", [](GgufBuilder& b) { parakeet_fixture::Fixture{}.fill(b); }},
      {"gigaam",
       [](GgufBuilder& b) {
         gigaam_fixture::Fixture fx;
         fx.ctc = true;
         fx.fill(b);
       }},
      {"medasr", [](GgufBuilder& b) { medasr_fixture::Fixture{}.fill(b); }},
      {"sensevoice", [](GgufBuilder& b) { sensevoice_fixture::Fixture{}.fill(b); }},
      {"cohere",
       [](GgufBuilder& b) {
         cohere_test::CohereFixture fx;
         fx.enc_layers = 1;
         fx.dec_layers = 1;
         fx.chain = cohere_test::chain_through(fx, {kHello});
         fx.fill(b);
       }},
      {"canary",
       [](GgufBuilder& b) {
         canary_test::CanaryFixture fx;
         fx.enc_layers = 1;
         fx.dec_layers = 1;
         fx.rules = canary_test::chain_from(fx, "<|nodiarize|>", {kHello});
         fx.fill(b);
       }},
      {"moonshine",
       [](GgufBuilder& b) {
         moonshine_test::Fixture fx;
         fx.enc_layers = 1;
         fx.dec_layers = 1;
         fx.chain = {kHello, "</s>"};
         fx.fill(b);
       }},
      {"moonshine_streaming",
       [](GgufBuilder& b) {
         moonshine_streaming_test::Fixture fx;
         fx.dec_heads = 6;  // of 8: a rotary factor of 0.2 rotates no dimension
         fx.dec_head_dim = 8;
         fx.chain = {kHello};
         fx.fill(b);
       }},
      {"qwen3_asr",
       [](GgufBuilder& b) {
         orlay_testing::QwenFixture fx;
         fx.eos_echo = true;
         fx.fill(b);
       }},
      {"moss",
       [](GgufBuilder& b) {
         orlay_testing::MossFixture fx;
         fx.eos_first = true;
         fx.fill(b);
       }},
      {"funasr_nano",
       [](GgufBuilder& b) {
         orlay_testing::FunAsrNanoFixture fx;
         fx.decoder = orlay_testing::FunAsrNanoFixture::Decoder::kEosFirst;
         fx.fill(b);
       }},
      {"voxtral",
       [](GgufBuilder& b) {
         orlay_testing::VoxtralFixture fx;
         fx.successor = true;
         fx.eos_first = true;
         fx.fill(b);
       }},
      {"voxtral_realtime", [](GgufBuilder& b) { orlay_testing::VrtFixture{}.fill(b); }},
      {"granite5_ctc", [](GgufBuilder& b) { granite5_fixture::Fixture{}.fill(b); }},
      {"granite_speech",
       [](GgufBuilder& b) {
         orlay_testing::GraniteSpeechFixture fx;
         fx.scripted = true;
         fx.fill(b);
       }},
      {"granite_speech_nar", [](GgufBuilder& b) { orlay_testing::GraniteNarFixture{}.fill(b); }},
      {"canary_qwen",
       [](GgufBuilder& b) {
         orlay_testing::CanaryQwenFixture fx;
         fx.decoder = orlay_testing::CanaryQwenFixture::Decoder::kEosFirst;
         fx.fill(b);
       }},
      {"ecapa_tdnn",
       [](GgufBuilder& b) {
         ecapa_fixture::Dims d;
         ecapa_fixture::keys(b, d);
         ecapa_fixture::tensors(b, d, 5);
       }},
      {"sortformer",
       [](GgufBuilder& b) {
         sortformer_fixture::SortformerFixture fx;
         b.arch("sortformer");
         fx.keys(b);
         fx.tensors(b);
       }},
      {"silero_vad",
       [](GgufBuilder& b) {
         orlay_testing::silero_vad_keys(b);
         orlay_testing::silero_vad_tensors(b);
       }},
  };
  return table;
}

// Whisper: a scripted decoder ("Hello world", then the end), so a run is the
// encoder and a few steps instead of sampling random weights to the budget.
std::vector<uint8_t> whisper_file() {
  whisper_test::ChainFixture c;
  const int32_t hello = 15496, world = 995, sot = 50257, eot = 50256, t0 = 50363;
  // Each pair is a token and its successor: 50257, 50363, 15496, 995, 50423, then 50256 ends the
  // text. The last pair lets a decode that stands at 50362 join the same path at hello, without
  // the opening t0.
  c.next = {{sot, t0}, {t0, hello}, {hello, world}, {world, t0 + 60}, {t0 + 60, eot}, {50362, hello}};
  orlay_testing::TempDir dir;
  // On a failed write model_base caches an empty file without slots, and the slot count check in
  // regression_test.cpp fails.
  if (!c.write(dir.file("whisper.gguf"))) return {};
  return orlay_testing::read_file(dir.file("whisper.gguf"));
}

#if QL_TEST_SEAMS
// The optional keys the family's loader reads and `b` leaves out, written at
// the defaults the loader gave them: the model is the same, and the recipes
// can edit them like any other key.
void add_absent_keys(GgufBuilder& b) {
  struct Absent {
    std::string key;
    gguf_type type;
    double value;
  };
  std::vector<Absent> absent;
  std::set<std::string> seen;
  // Defaults are collected first and added to b after the load, since the load reads a file
  // already written from b. The first report of a key wins, so a key read twice is added once.
  orlay::set_absent_key_observer([&](const char* key, gguf_type type, double def) {
    if (seen.insert(key).second) absent.push_back({key, type, def});
  });
  orlay_testing::TempDir dir;
  const std::string path = dir.file("base.gguf").string();
  orlay_model* model = nullptr;
  // The load is run for its key reads alone. If it fails, the keys reported up to that point are
  // still added below.
  if (b.write(path) && orlay_model_load_file(path.c_str(), nullptr, &model) == ORLAY_OK) orlay_model_free(model);
  // The callback refers to the locals absent and seen, so it has to be cleared before they go out
  // of scope.
  orlay::set_absent_key_observer({});
  for (const Absent& a : absent) {
    // A double holds 32-bit integers and floats exactly, so the casts lose nothing. Keys of other
    // types are left out of the base.
    switch (a.type) {
      case GGUF_TYPE_FLOAT32: b.f32(a.key, static_cast<float>(a.value)); break;
      case GGUF_TYPE_UINT32: b.u32(a.key, static_cast<uint32_t>(a.value)); break;
      case GGUF_TYPE_INT32: b.i32(a.key, static_cast<int32_t>(a.value)); break;
      case GGUF_TYPE_BOOL: b.boolean(a.key, a.value != 0.0); break;
      default: break;
    }
  }
}
#else
// Without the seam the bases hold just the fixture's own keys. Slot indexes can then differ from a
// build that has it, so the same recipe may edit another value.
void add_absent_keys(GgufBuilder&) {}
#endif

}  // namespace

const std::vector<std::string>& model_families() {
  // Whisper is listed by hand because its fixture writes a whole file instead of filling a
  // GgufBuilder; it also bypasses add_absent_keys.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out{"whisper"};
    for (const auto& w : writers()) out.push_back(w.first);
    return out;
  }();
  return names;
}

const ModelBase* model_base(const std::string& family) {
  // Map nodes do not move, so a returned pointer stays valid while other families are added. There
  // is no lock: calls must not overlap. Unknown names are not cached.
  static std::map<std::string, ModelBase> built;
  if (auto it = built.find(family); it != built.end()) return &it->second;
  if (family == "whisper") {
    ModelBase base;
    base.file = whisper_file();
    base.slots = gguf_slots(base.file);
    return &built.emplace(family, std::move(base)).first->second;
  }
  for (const auto& [name, write] : writers()) {
    if (name != family) continue;
    GgufBuilder b;
    write(b);
    // Must come after write, which supplies the model to load, and before bytes(), so that the
    // added keys get slots. Slots are byte offsets into this exact file.
    add_absent_keys(b);
    ModelBase base;
    base.file = b.bytes();
    base.slots = gguf_slots(base.file);
    return &built.emplace(family, std::move(base)).first->second;
  }
  return nullptr;
}

}  // namespace ql::fuzz
