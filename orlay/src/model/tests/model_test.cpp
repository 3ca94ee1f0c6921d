// Model files: recognition, the family registry, role checks and loading,
// including malformed files fed through a complete family load.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "backend/devices.h"
#include "backend/teardown.h"
#include "core/boundary.h"
#include "ggml-alloc.h"
#include "gguf/gguf_keys.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "model/model_loader.h"
#include "model/registry.h"
#include "testing/gguf_fixture.h"

namespace {

using namespace orlay;
using orlay_testing::ByteWriter;
using orlay_testing::GgufBuilder;
using orlay_testing::TempDir;
using orlay_testing::TensorValues;

// One list is shared by the whole program, so a test that wants to judge the output of a single
// call has to empty it first, as RoleChecks does for every case.
std::vector<std::string>& lines() { return orlay_testing::captured_log_lines(); }

// Gives each test its own TempDir and an emptied log list, so files and messages of one test do
// not leak into the next. TearDown takes the sink away because orlay_log_set has no owner
// argument: a sink left in place would go on collecting after the fixture is gone.
class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    // A lambda converts to a plain function pointer only without captures, so the sink reaches the
    // list through lines() and ignores the user pointer.
    orlay_log_set([](int, const char* text, void*) { lines().push_back(text); }, nullptr);
  }
  void TearDown() override { orlay_log_set(nullptr, nullptr); }
  // Compares whole lines, not parts of them, so rewording a message in the loader breaks the tests
  // that look for it.
  static bool logged(const std::string& text) {
    for (const std::string& l : lines()) {
      if (l == text) return true;
    }
    return false;
  }
  // Returns the path so the call can sit inside a table of cases. Two calls with the default name
  // share one path, so a test that needs several files at once must name them. The check is an
  // EXPECT because ASSERT cannot leave a function that returns a value.
  std::string write(GgufBuilder& b, const std::string& name = "m.gguf") {
    const std::string p = dir.file(name).string();
    EXPECT_TRUE(b.write(p));
    return p;
  }
  TempDir dir;
};

// The kind follows from the first bytes, not from the file name. After the magic "lmgg", the
// length 10 and the text "silero-16k" select Silero; the legacy file with another text and the one
// that ends after its number both count as whisper.
TEST_F(ModelFiles, SniffingByFirstBytes) {
  const std::string silero = dir.file("silero.bin").string();
  ByteWriter().text("lmgg").u32(10).text("silero-16k").u32(0).write(silero);
  // "whisper-xx" is ten bytes long like "silero-16k", so the two files differ in the text alone
  // and a comparison of lengths would not tell them apart.
  const std::string other = dir.file("other.bin").string();
  ByteWriter().text("lmgg").u32(10).text("whisper-xx").write(other);
  const std::string short8 = dir.file("short.bin").string();
  ByteWriter().text("lmgg").u32(10).write(short8);
  // Three bytes cannot hold a four-byte magic: the file exists, so it is not missing, but it has
  // no kind either.
  const std::string tiny = dir.file("tiny.bin").string();
  ByteWriter().text("GGU").write(tiny);
  // The four magic bytes are enough for kGguf. Whether the rest parses is settled later, by the
  // load.
  const std::string gguf = dir.file("x.gguf").string();
  ByteWriter().text("GGUFjunk").write(gguf);

  EXPECT_EQ(sniff_model_file(silero.c_str()), ModelFileKind::kLegacySilero);
  EXPECT_EQ(sniff_model_file(other.c_str()), ModelFileKind::kLegacyWhisper);
  EXPECT_EQ(sniff_model_file(short8.c_str()), ModelFileKind::kLegacyWhisper);
  EXPECT_EQ(sniff_model_file(tiny.c_str()), ModelFileKind::kUnreadable);
  EXPECT_EQ(sniff_model_file(gguf.c_str()), ModelFileKind::kGguf);
  EXPECT_EQ(sniff_model_file(dir.file("none").c_str()), ModelFileKind::kMissing);
  // The path goes through a regular file as if it were a folder, so the system answers ENOTDIR
  // instead of ENOENT. Both have to count as missing.
  EXPECT_EQ(sniff_model_file((dir.file("tiny.bin") / "below").c_str()), ModelFileKind::kMissing) << "ENOTDIR";
  EXPECT_EQ(sniff_model_file(dir.path().c_str()), ModelFileKind::kUnreadable) << "a folder";
}

// Separates three outcomes of the public entry point: no file at the path, a readable file whose
// architecture name matches no family, and everything else that is wrong with the content, which
// comes back as ORLAY_ERR_GGUF_LOAD.
TEST_F(ModelFiles, LoadFileStatuses) {
  GgufBuilder whisper;
  whisper.arch("whisper");
  // A well-formed name in the wrong case. Names are matched exactly, so this is an unsupported
  // architecture and not a broken file.
  GgufBuilder capital;
  capital.arch("Whisper");
  // The key is there but holds a number instead of a string, which counts as a broken file, the
  // same as leaving the key out.
  GgufBuilder int_arch;
  int_arch.u32("general.architecture", 3);
  GgufBuilder no_arch;
  no_arch.str("stt.variant", "x");
  // The architecture is fine here; the wrong type of the variant key alone has to fail the load.
  GgufBuilder bad_variant;
  bad_variant.arch("whisper").u32("stt.variant", 1);
  const std::string tiny = dir.file("tiny.bin").string();
  ByteWriter().text("GGU").write(tiny);
  const std::string silero = dir.file("silero.bin").string();
  ByteWriter().text("lmgg").u32(10).text("silero-16k").write(silero);
  const std::string legacy = dir.file("legacy.bin").string();
  ByteWriter().text("lmgg").u32(1).write(legacy);
  const std::string not_gguf = dir.file("text.txt").string();
  ByteWriter().text("hello world, not a model").write(not_gguf);

  const struct {
    std::string path;
    orlay_status status;
  } cases[] = {
      {write(whisper, "w.gguf"), ORLAY_ERR_GGUF_LOAD},  // the family's load: its keys are missing
      {write(capital, "c.gguf"), ORLAY_ERR_UNSUPPORTED_ARCH},
      {write(int_arch, "i.gguf"), ORLAY_ERR_GGUF_LOAD},
      {write(no_arch, "n.gguf"), ORLAY_ERR_GGUF_LOAD},
      {write(bad_variant, "v.gguf"), ORLAY_ERR_GGUF_LOAD},
      {tiny, ORLAY_ERR_GGUF_LOAD},
      {not_gguf, ORLAY_ERR_GGUF_LOAD},
      {silero, ORLAY_ERR_GGUF_LOAD},  // header only: no tensor records
      {legacy, ORLAY_ERR_GGUF_LOAD},  // the older whisper format: short header
      {dir.file("missing.gguf").string(), ORLAY_ERR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Starts from a non-null value, so the check below passes only if the failing call itself
    // writes NULL to the out pointer.
    orlay_model* model = reinterpret_cast<orlay_model*>(0x1);
    EXPECT_EQ(orlay_model_load_file(c.path.c_str(), nullptr, &model), c.status) << c.path;
    EXPECT_EQ(model, nullptr) << c.path;
  }
  EXPECT_TRUE(logged("orlay_model_load_file: unsupported architecture 'Whisper'"));
}

// A FIFO without a writer, a folder and a device are refused at once, with a
// line, before anything waits on them or reads from them.
TEST_F(ModelFiles, OnlyARegularFileIsOpened) {
  const std::string fifo = dir.file("fifo.gguf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("folder.gguf").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The three paths would hang or mislead a plain open and read in different ways: opening a FIFO
  // for reading waits for a writer, a folder opens but cannot be read, and /dev/zero has no end.
  for (const std::string& path : {fifo, folder, std::string("/dev/zero")}) {
    // The load runs on its own thread so that a blocked open shows up as a timeout and a failure
    // message instead of a test program that never ends.
    auto load = std::async(std::launch::async, [&] {
      orlay_model* model = reinterpret_cast<orlay_model*>(0x1);
      const orlay_status s = orlay_model_load_file(path.c_str(), nullptr, &model);
      return std::pair{s, model};
    });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << path << ": the load waits on the file";
      // Opening the write end releases a reader stuck in open. O_NONBLOCK keeps this call from
      // blocking in turn: with no reader on the FIFO it fails at once, and then there is nothing
      // to close. Without the release, get() below would wait forever.
      const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
      if (w >= 0) ::close(w);
    }
    // get() waits for the load to finish, so the log list is not searched while the load may still
    // be adding to it.
    const auto [status, model] = load.get();
    EXPECT_EQ(status, ORLAY_ERR_GGUF_LOAD) << path;
    EXPECT_EQ(model, nullptr) << path;
    EXPECT_TRUE(logged("orlay_model_load_file: " + path + " is not a regular file")) << path;
  }
}

// The file names a family but lacks that family's keys, so by itself it gives ORLAY_ERR_GGUF_LOAD.
// The other statuses expected here must therefore come from the checks on the arguments.
TEST_F(ModelFiles, LoadFileParams) {
  GgufBuilder b;
  b.arch("whisper");
  const std::string path = write(b);
  orlay_model* model = nullptr;
  orlay_model_params params;
  orlay_model_params_init(&params);
  params.struct_size = 23;
  EXPECT_EQ(orlay_model_load_file(path.c_str(), &params, &model), ORLAY_ERR_BAD_STRUCT_SIZE);
  // 24 is the smallest size accepted: 23 failed above, while this call gets past the size check
  // and is refused for its backend request.
  params.struct_size = 24;
  params.backend_request = 7;
  EXPECT_EQ(orlay_model_load_file(path.c_str(), &params, &model), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(logged("orlay_model_load_file: invalid backend request 7"));
  EXPECT_EQ(orlay_model_load_file(path.c_str(), nullptr, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_model_load_file(nullptr, nullptr, &model), ORLAY_ERR_INVALID_ARGUMENT);
}

// Fixes the names, their number and their order. Adding a family means extending this list at the
// matching position and raising the count.
TEST(Registry, TwentyOneFamiliesInOrder) {
  const char* names[] = {"parakeet",           "cohere_asr", "canary",           "qwen3_asr",      "voxtral",
                         "voxtral_realtime",   "canary_qwen", "whisper",         "moonshine",      "moonshine_streaming",
                         "sensevoice",         "funasr_nano", "gigaam",          "granite_speech", "granite_speech_nar",
                         "medasr",             "moss",        "sortformer",      "granite_speech5_ctc", "ecapa_tdnn",
                         "silero_vad"};
  const auto registry = arch_registry();
  // Has to be an ASSERT: the loop indexes names by the registry's size, so a longer registry would
  // read past the end of the array.
  ASSERT_EQ(registry.size(), 21u);
  for (size_t i = 0; i < registry.size(); ++i) {
    EXPECT_STREQ(registry[i]->name, names[i]) << i;
    // Compares addresses: the lookup has to return the registry's own descriptor and not an equal
    // copy.
    EXPECT_EQ(find_arch(names[i]), registry[i]);
  }
  // The lookup neither folds case nor trims blanks, and a null name gives no match instead of a
  // crash.
  EXPECT_EQ(find_arch("Whisper"), nullptr);
  EXPECT_EQ(find_arch("whisper "), nullptr);
  EXPECT_EQ(find_arch(nullptr), nullptr);
}

// Stand-in families for role checks and loading.
orlay_status no_init(orlay_model*, const orlay_session_params&, orlay_session**) { return ORLAY_OK; }
// The two hooks only have to be non-null for the ASR role to be accepted. No test here opens a
// session, so their bodies do not matter.
orlay_status no_run(orlay_session*, const float*, int32_t, const orlay_run_params&) { return ORLAY_OK; }
// The core only tests that a VAD table exists; its contents belong to the family.
const orlay::VadOps* vad_table() {
  // Static storage keeps the address valid after the return. It points at an int, so nothing may
  // ever call through this table.
  static int table = 0;
  return reinterpret_cast<const orlay::VadOps*>(&table);
}
// All entries are null and the LANGID case still passes, which shows that the role check looks for
// the table and not for what is in it.
const LangidOps kLangidOps = {nullptr, nullptr, nullptr};

// Builds a descriptor with just the parts a role check looks at. The braces zero every other
// field, so a role that was not asked for has no hook or table behind it.
ArchDescriptor descriptor(const char* name, bool asr, const LangidOps* langid = nullptr,
                          const orlay::VadOps* vad = nullptr) {
  ArchDescriptor d{};
  d.name = name;
  d.init_context = asr ? &no_init : nullptr;
  d.run = asr ? &no_run : nullptr;
  d.langid_ops = langid;
  d.vad_ops = vad;
  return d;
}

// The known roles are the bits 1, 2, 4 and 8. Roles of 0 turn into ASR when the descriptor has
// both hooks, and are refused when it has none. A known bit does not excuse an unknown one: 0x21
// is ASR plus 0x20 and fails. Refused models keep their roles as they were.
TEST_F(ModelFiles, RoleChecks) {
  const ArchDescriptor asr = descriptor("asrfam", true);
  const ArchDescriptor bare = descriptor("bare", false);
  const ArchDescriptor langid = descriptor("langid", false, &kLangidOps);
  const ArchDescriptor vad = descriptor("vadfam", false, nullptr, vad_table());
  const struct {
    const ArchDescriptor* d;
    uint32_t roles;
    orlay_status status;
    uint32_t roles_after;
    const char* message;
  } cases[] = {
      {&asr, 0, ORLAY_OK, ORLAY_ROLE_ASR, nullptr},
      {&bare, 0, ORLAY_ERR_NOT_IMPLEMENTED, 0, "orlay_model_load_file: arch 'bare' serves no role (roles 0x0)"},
      {&asr, 16, ORLAY_ERR_NOT_IMPLEMENTED, 16, "orlay_model_load_file: arch 'asrfam' sets an unknown role bit (roles 0x10)"},
      {&asr, ORLAY_ROLE_ASR | 0x20, ORLAY_ERR_NOT_IMPLEMENTED, 0x21,
       "orlay_model_load_file: arch 'asrfam' sets an unknown role bit (roles 0x21)"},
      {&bare, ORLAY_ROLE_ASR, ORLAY_ERR_NOT_IMPLEMENTED, 1,
       "orlay_model_load_file: arch 'bare' sets the ASR role without init_context / run hooks (roles 0x1)"},
      {&asr, ORLAY_ROLE_DIARIZE, ORLAY_ERR_NOT_IMPLEMENTED, 2,
       "orlay_model_load_file: arch 'asrfam' sets the DIARIZE role without a diarize ops table (roles 0x2)"},
      {&asr, ORLAY_ROLE_LANGID, ORLAY_ERR_NOT_IMPLEMENTED, 4,
       "orlay_model_load_file: arch 'asrfam' sets the LANGID role without a langid ops table (roles 0x4)"},
      {&asr, ORLAY_ROLE_VAD, ORLAY_ERR_NOT_IMPLEMENTED, 8,
       "orlay_model_load_file: arch 'asrfam' sets the VAD role without a vad ops table (roles 0x8)"},
      {&langid, ORLAY_ROLE_LANGID, ORLAY_OK, 4, nullptr},
      {&vad, ORLAY_ROLE_VAD, ORLAY_OK, 8, nullptr},
      {&asr, ORLAY_ROLE_ASR, ORLAY_OK, 1, nullptr},
      {nullptr, 1, ORLAY_ERR_NOT_IMPLEMENTED, 1, nullptr},
  };
  for (const auto& c : cases) {
    // Cleared for each case because the comparison below demands exactly one line, or none at all.
    lines().clear();
    orlay_model model;
    model.descriptor = c.d;
    model.roles = c.roles;
    EXPECT_EQ(check_model_roles(model), c.status) << c.roles;
    EXPECT_EQ(model.roles, c.roles_after);
    if (c.message != nullptr) {
      EXPECT_EQ(lines(), std::vector<std::string>{c.message});
    } else {
      EXPECT_TRUE(lines().empty());
    }
  }
}

// Works on a bare base object, with no file and no family, so the results come from the base
// fields alone.
TEST_F(ModelFiles, ModelEntryPointsReadTheBase) {
  orlay_model* model = new orlay_model();
  model->backend_name = "CPU";
  // Bit 63 is the top bit of the mask and must still be found. Feature 64 has no bit, and since
  // shifting a 64-bit value by 64 is undefined, it has to be ruled out before any shift.
  model->features = (1ull << 5) | (1ull << 63);
  EXPECT_STREQ(orlay_model_backend(model), "CPU");
  EXPECT_TRUE(orlay_model_supports(model, ORLAY_FEATURE_ITN));
  EXPECT_FALSE(orlay_model_supports(model, ORLAY_FEATURE_PNC));
  EXPECT_TRUE(orlay_model_supports(model, 63));
  EXPECT_FALSE(orlay_model_supports(model, 64));
  EXPECT_FALSE(ext_supported(model, 0, 0));
  model->set_languages({"en", "de"});
  // An empty list after a filled one must reset both the pointer and the count, or the
  // capabilities would keep pointing at the strings of the earlier list.
  model->set_languages({});
  EXPECT_EQ(model->caps.languages, nullptr);
  EXPECT_EQ(model->caps.n_languages, 0);
  // Takes ownership, which is why the model was made with new and not on the stack as in
  // RoleChecks.
  orlay_model_free(model);
}

// A complete family load over the core's services: keys, counts, tensors,
// back end, data, capabilities and languages. Malformed files must come back
// as statuses.
struct TestModel : orlay_model {
  BackendSet backends;
  ggml_context* weights = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  // Counts the objects that exist. A test that expects 0 at its end thereby detects a model that a
  // failed load did not free.
  static int alive;
  TestModel() { ++alive; }
  // Runs for models at any stage of loading, so the buffer and the context may still be null. The
  // back ends go last because the buffer was allocated on one of them.
  ~TestModel() override {
    buffer_free_guarded(buffer);
    if (weights != nullptr) ggml_free(weights);
    backends.release();
    --alive;
  }
};
int TestModel::alive = 0;

// The load function needs the descriptor's address and the descriptor needs the function's, so one
// has to be declared ahead. Without extern this would be a definition, since a const object cannot
// be declared any other way.
extern const ArchDescriptor kTestFamily;

// Follows the order a family load needs: keys, shapes, back end, allocation, data. Until the
// release() at the end the unique_ptr owns the model, so each early return frees whatever has been
// made so far and leaves the out pointer untouched.
orlay_status test_family_load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  auto model = std::make_unique<TestModel>();
  model->descriptor = &kTestFamily;
  model->variant = loader.variant.empty() ? "base" : loader.variant;
  int32_t n_layers = 0;
  int32_t width = 0;
  if (gguf_require_i32(loader.ctx, "stt.test.n_layers", "test", n_layers) != ORLAY_OK) return ORLAY_ERR_GGUF_LOAD;
  if (gguf_require_i32(loader.ctx, "stt.test.width", "test", width) != ORLAY_OK) return ORLAY_ERR_GGUF_LOAD;
  // Bounds the width before it is used as a tensor extent below.
  if (width < 1 || width > 4096) return ORLAY_ERR_GGUF_LOAD;
  // The 2 stands for the weight and the bias that each layer has in the loop below; a third tensor
  // per layer would have to raise it.
  if (check_count_fits(loader.ctx, n_layers, 2, "n_layers", "test") != ORLAY_OK) return ORLAY_ERR_GGUF_LOAD;
  std::vector<float> window;
  // Only a result above 1 fails the load; 0 and 1 both let it go on.
  if (read_tensor_f32_host(loader.ctx, loader.path.c_str(), "frontend.window", 4, "test", window) > 1) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  // With true, ggml reads just the tensor descriptions and allocates no data. The context it
  // creates is stored straight in the model, whose destructor frees it.
  gguf_init_params gp{true, &model->weights};
  gguf_context* g = gguf_init_from_file(loader.path.c_str(), gp);
  if (g == nullptr) return ORLAY_ERR_GGUF_LOAD;
  // Closes the file description on every return from here on. It has to stay open until
  // load_tensor_data, which still uses it.
  struct Closer {
    gguf_context* g;
    ~Closer() { gguf_free(g); }
  } closer{g};
  // Checks the tensors before a back end is chosen, so a file with a missing or misshapen tensor
  // is refused without allocating anything on a device.
  for (int32_t l = 0; l < n_layers; ++l) {
    const std::string w = "layers." + std::to_string(l) + ".weight";
    const std::string b = "layers." + std::to_string(l) + ".bias";
    if (!check_tensor(model->weights, w.c_str(), {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}, {width, width},
                      "test") ||
        !check_tensor(model->weights, b.c_str(), {GGML_TYPE_F32}, {width}, "test")) {
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  // Passes the status on as it is, unlike the steps above, so a caller can tell a back-end problem
  // from a bad file.
  if (const orlay_status s = resolve_backend(params.backend_request, params.device, "test", model->backends);
      s != ORLAY_OK) {
    return s;
  }
  model->backend_name = ggml_backend_name(model->backends.primary);
  model->primary_backend = model->backends.primary;
  // The tensors get their memory here, which must come before load_tensor_data fills them.
  model->buffer = ggml_backend_alloc_ctx_tensors(model->weights, model->backends.primary);
  if (model->buffer == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
  if (const orlay_status s = load_tensor_data(loader.path.c_str(), g, model->weights, "test"); s != ORLAY_OK) return s;
  if (gguf_read_capabilities(loader.ctx, model->caps) != ORLAY_OK) return ORLAY_ERR_GGUF_LOAD;
  if (gguf_read_languages(loader.ctx, *model) != ORLAY_OK) return ORLAY_ERR_GGUF_LOAD;
  model->features |= 1ull << ORLAY_FEATURE_ITN;
  *out = model.release();
  return ORLAY_OK;
}

// Has the init and run hooks but no role tables. The load above leaves the roles at 0, so the role
// check turns them into ASR.
const ArchDescriptor kTestFamily = {"testfam", &test_family_load, &no_init, &no_run, nullptr, nullptr, nullptr, nullptr,
                                    nullptr,   nullptr,           nullptr,  nullptr, nullptr, nullptr, nullptr};

orlay_status failing_load(GgufLoader&, const orlay_model_params&, orlay_model** out) {
  *out = new TestModel();  // half-made, then a failure
  return ORLAY_ERR_GGUF_LOAD;
}
// Sets the out pointer before throwing, so the model is no longer held by anything in this
// function when the exception leaves it.
orlay_status throwing_load(GgufLoader&, const orlay_model_params&, orlay_model** out) {
  *out = new TestModel();
  throw std::runtime_error("family blew up");
}
// Declared ahead for the same circular need as kTestFamily, this time on the function's side.
orlay_status bad_role_load(GgufLoader&, const orlay_model_params&, orlay_model** out);
const ArchDescriptor kFailing = {"failing", &failing_load, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr,   nullptr,       nullptr, nullptr, nullptr, nullptr, nullptr};
const ArchDescriptor kThrowing = {"throwing", &throwing_load, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr,    nullptr,        nullptr, nullptr, nullptr, nullptr, nullptr};
const ArchDescriptor kBadRole = {"badrole", &bad_role_load, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr,   nullptr,        nullptr, nullptr, nullptr, nullptr, nullptr};
// Reports success with an unknown role bit, so the refusal has to come from the core's check after
// the load, and the core has to free a finished model. The descriptor is set because that check
// reads it from the model.
orlay_status bad_role_load(GgufLoader&, const orlay_model_params&, orlay_model** out) {
  auto* m = new TestModel();
  m->descriptor = &kBadRole;
  m->roles = 16;
  *out = m;
  return ORLAY_OK;
}
const ArchDescriptor* const kTestRegistry[] = {&kTestFamily, &kFailing, &kThrowing, &kBadRole};

// Even layers are F16 and odd ones Q8_0, so two layers cover both formats. Q8_0 packs values in
// blocks of 32, so with two or more layers the width must be a multiple of 32. The seed l + 1
// gives each weight different values; the biases share one seed.
void add_test_model(GgufBuilder& b, int32_t layers, int32_t width) {
  b.arch("testfam", "small").u32("stt.test.n_layers", static_cast<uint32_t>(layers))
      .u32("stt.test.width", static_cast<uint32_t>(width)).str("general.name", "fixture")
      .str_array("general.languages", {"en", "de"}).boolean("stt.capability.translate", true)
      .tensor("frontend.window", GGML_TYPE_F32, {4}, TensorValues::of({0, 0.5f, 1, 0.5f}));
  for (int32_t l = 0; l < layers; ++l) {
    b.tensor("layers." + std::to_string(l) + ".weight", l % 2 == 0 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0, {width, width},
             TensorValues::random(static_cast<uint64_t>(l) + 1));
    b.tensor("layers." + std::to_string(l) + ".bias", GGML_TYPE_F32, {width}, TensorValues::random(100));
  }
}

TEST_F(ModelFiles, FamilyLoadThroughTheCore) {
  GgufBuilder b;
  add_test_model(b, 2, 32);
  const std::string path = write(b);
  orlay_model* model = nullptr;
  // Calls load_model with the test registry, since the public entry point does not know "testfam".
  ASSERT_EQ(load_model(path.c_str(), nullptr, &model, kTestRegistry), ORLAY_OK);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->roles, static_cast<uint32_t>(ORLAY_ROLE_ASR)) << "default role";
  EXPECT_EQ(model->variant, "small");
  EXPECT_EQ(model->metadata.at("general.name"), "fixture");
  EXPECT_EQ(model->metadata.at("general.architecture"), "testfam");
  EXPECT_STREQ(orlay_model_backend(model), "CPU");
  EXPECT_TRUE(orlay_model_supports(model, ORLAY_FEATURE_ITN));
  orlay_capabilities caps;
  orlay_capabilities_init(&caps);
  ASSERT_EQ(orlay_model_get_capabilities(model, &caps), ORLAY_OK);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.n_languages, 2);
  EXPECT_STREQ(caps.languages[0], "en");
  orlay_model_free(model);
  EXPECT_EQ(TestModel::alive, 0);
}

// Covers three ways to fail with a model already made: an error status, a success that the role
// check turns down, and an exception.
TEST_F(ModelFiles, FailedLoadsFreeTheHalfMadeModel) {
  for (const char* arch : {"failing", "badrole"}) {
    GgufBuilder b;
    b.arch(arch);
    const std::string path = write(b, std::string(arch) + ".gguf");
    orlay_model* model = nullptr;
    EXPECT_NE(load_model(path.c_str(), nullptr, &model, kTestRegistry), ORLAY_OK) << arch;
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(TestModel::alive, 0) << arch;
  }
  EXPECT_TRUE(logged("orlay_model_load_file: arch 'badrole' sets an unknown role bit (roles 0x10)"));

  GgufBuilder b;
  b.arch("throwing");
  const std::string path = write(b, "throwing.gguf");
  // May be non-null after the call, because the family stored its model before it threw.
  orlay_model* model = nullptr;
  // The same boundary the entry point uses.
  const orlay_status s =
      run_boundary("orlay_model_load_file", [&] { return load_model(path.c_str(), nullptr, &model, kTestRegistry); });
  EXPECT_EQ(s, ORLAY_ERR_BACKEND);
  EXPECT_TRUE(logged("orlay_model_load_file: caught backend exception: family blew up"));
  if (model != nullptr) orlay_model_free(model);  // the entry point does this
}

// Damages one good file by cutting it and by flipping single bits, and loads every result. Either
// outcome is accepted as long as a success yields a model, a failure yields NULL and a known
// status, and no model is left over.
TEST_F(ModelFiles, MalformedFilesAlwaysComeBackAsStatuses) {
  orlay_log_set(nullptr, nullptr);  // thousands of expected error lines
  GgufBuilder b;
  add_test_model(b, 2, 32);
  const std::vector<uint8_t> good = b.bytes();
  ASSERT_GT(good.size(), 100u);
  const std::string path = dir.file("fuzz.gguf").string();
  int loaded = 0;
  int refused = 0;
  // The ASSERTs leave just this lambda, so a failed attempt does not stop the loops that call it.
  auto attempt = [&](const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(orlay_testing::write_file(path, bytes));
    orlay_model* model = nullptr;
    const orlay_status s = run_boundary("orlay_model_load_file",
                                        [&] { return load_model(path.c_str(), nullptr, &model, kTestRegistry); });
    if (s == ORLAY_OK) {
      ++loaded;
      ASSERT_NE(model, nullptr);
      orlay_model_free(model);
    } else {
      ++refused;
      EXPECT_EQ(model, nullptr);
      // Holds a failure to the codes 1 to 21, so a stray value cast to a status would be noticed.
      EXPECT_GE(s, 1);
      EXPECT_LE(s, 21);
    }
  };
  // Cuts at 0, 29, 58 bytes and so on, always short of the full length.
  for (size_t len = 0; len < good.size(); len += 29) attempt(orlay_testing::truncated(good, len));
  // A bit in every byte or two of the header and metadata (a different bit
  // each time), then a spread over the tensor data.
  const size_t meta_bits = std::min<size_t>(good.size(), 700) * 8;
  // A step of 19 bits is 2 bytes and 3 bits: bit 0 is in byte 0, bit 19 in byte 2, bit 38 in byte
  // 4. As 3 and 8 share no factor, all eight positions within a byte take their turn.
  for (size_t bit = 0; bit < meta_bits; bit += 19) attempt(orlay_testing::bit_flipped(good, bit));
  // 401 bits are 50 bytes and 1 bit, so the position within the byte moves on by one each time.
  for (size_t bit = meta_bits; bit < good.size() * 8; bit += 401) attempt(orlay_testing::bit_flipped(good, bit));
  // Both counts must be above zero, or the loops would have tested one side only. A flip inside
  // the tensor data changes a value and can still load.
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
  EXPECT_EQ(TestModel::alive, 0);

  // The same files through the public entry point (the real registry).
  for (size_t len = 0; len < good.size(); len += 37) {
    ASSERT_TRUE(orlay_testing::write_file(path, orlay_testing::truncated(good, len)));
    orlay_model* model = nullptr;
    const orlay_status s = orlay_model_load_file(path.c_str(), nullptr, &model);
    // No cut can succeed here, since "testfam" is not in the real registry even when the metadata
    // survives whole.
    EXPECT_NE(s, ORLAY_OK);
    EXPECT_EQ(model, nullptr);
  }
}

}  // namespace
