// The loaded filterbank against whisper's own mel filters (mel_filters.npz,
// exported by the front end's Python reference script), through both formats.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "arch/whisper/legacy_file.h"
#include "arch/whisper/whisper.h"
#include "model/gguf_loader.h"
#include "testing/gguf_fixture.h"
#include "testing/python_ref.h"
#include "testing/whisper_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::whisper;

using orlay_testing::read_f32;
using orlay_testing::run_python;
constexpr const char* kPython = orlay_testing::kReferencePython;

TEST(WhisperReference, LoadedFilterbankIsWhispersOwn) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
  const fs::path npz = orlay_testing::shared_data_dir() / "whisper" / "mel_filters.npz";
  if (!fs::exists(npz)) GTEST_SKIP() << "shared data missing: " << npz;
  orlay_testing::TempDir dir;
  const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/frontend/tests/refs/whisper_filters.py";
  ASSERT_EQ(run_python({script.string(), npz.string(), dir.path().string()}), 0);
  orlay_model_params params;
  orlay_model_params_init(&params);
  for (const int32_t n_mels : {80, 128}) {
    SCOPED_TRACE(n_mels);
    orlay_testing::WhisperFixture fx;
    fx.n_mels = n_mels;
    fx.n_vocab = n_mels == 128 ? 51866 : 51865;
    fx.mel_filters = read_f32(dir.file("mel_" + std::to_string(n_mels) + ".f32"));
    ASSERT_EQ(fx.mel_filters.size(), static_cast<size_t>(n_mels) * 201);
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    ASSERT_TRUE(b.write(dir.file("m.gguf")));
    ASSERT_TRUE(orlay_testing::write_file(dir.file("m.bin"), fx.legacy_bytes(b)));

    GgufLoader loader;
    ASSERT_EQ(loader.open(dir.file("m.gguf").c_str()), ORLAY_OK);
    orlay_model* gguf_model = nullptr;
    ASSERT_EQ(descriptor.load(loader, params, &gguf_model), ORLAY_OK);
    orlay_model* bin_model = nullptr;
    ASSERT_EQ(load_legacy_bin(dir.file("m.bin").c_str(), params, &bin_model), ORLAY_OK);
    EXPECT_EQ(static_cast<WhisperModel*>(gguf_model)->frontend->filterbank(), fx.mel_filters);
    EXPECT_EQ(static_cast<WhisperModel*>(bin_model)->frontend->filterbank(), fx.mel_filters);
    orlay_model_free(gguf_model);
    orlay_model_free(bin_model);
  }
}

}  // namespace
