// voxtral_realtime against an independent float64 model of the same file
// (refs/vrt_ref.py through the reference kit, naming the BLAS it loaded):
// the delay's time-conditioning scale, every encoder tap and the
// teacher-forced decoder taps the offline run dumps, with F32 weights on an
// F32 cache; misreadings of the model shown to fail; and the decoded ids
// for as long as the reference's top-two margin stays clear.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/tests/vrt_fixture.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "dump/dump.h"
#include "testing/gguf_fixture.h"
#include "testing/orlay_handles.h"
#include "testing/python_ref.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::voxtral_realtime;

TEST(VrtReference, TapsAndDecodedIdsMatchTheReference) {
  const fs::path dumps = orlay_testing::dump_dir();
  if (!dump_enabled()) GTEST_SKIP() << "dumping was settled off earlier in this process";
  orlay_testing::TempDir dir;
  const std::string stage = "f32.";
  orlay_testing::VrtFixture fx;
  fx.enc_window = 40;  // shorter than the clip's encoder frames: the window matters
  const fs::path model_path = dir.file("m.gguf");
  ASSERT_TRUE(fx.write(model_path));
  orlay_model* model = nullptr;
  ASSERT_EQ(orlay_model_load_file(model_path.c_str(), nullptr, &model), ORLAY_OK);
  orlay_testing::ModelPtr model_owner(model);
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = 1;
  sp.kv_type = 1;
  orlay_session* session = nullptr;
  ASSERT_EQ(orlay_session_init(model, &sp, &session), ORLAY_OK);
  orlay_testing::SessionPtr session_owner(session);
  auto& s = *static_cast<Session*>(session);
  const auto& m = *static_cast<Model*>(model);

  const std::vector<float> pcm = orlay_testing::vrt_audio(20000, 17);
  std::string text;
  std::vector<int32_t> tokens;
  dump_push_stage(stage.c_str());
  const orlay_status st =
      run_offline(s, m, pcm.data(), static_cast<int32_t>(pcm.size()), kOfflineDelay, true, 0, text, &tokens);
  const std::vector<float> scale = [&] {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(s.ada_scale)));
    ggml_backend_tensor_get(s.ada_scale, v.data(), 0, v.size() * sizeof(float));
    return v;
  }();
  const int64_t shape[2] = {fx.dec_layers, fx.hidden};
  dump_host_f32("ada.scale_all", scale.data(), static_cast<int64_t>(scale.size()), shape, 2, "ada");
  dump_pop_stage();
  ASSERT_EQ(st, ORLAY_OK);
  std::vector<int32_t> ids = build_prompt(m, kOfflineDelay);
  ids.insert(ids.end(), tokens.begin(), tokens.end());
  {
    std::ofstream out(dumps / (stage + "ids.i32"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * 4));
  }

  const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/voxtral_realtime/tests/refs/vrt_ref.py";
  const orlay_testing::PythonResult r =
      orlay_testing::run_reference(script, {model_path.string(), dumps.string(), stage, std::to_string(kOfflineDelay)});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;

  // Row k of the reference predicts generated token k.
  std::ifstream greedy(dumps / (stage + "ref.greedy.txt"));
  std::string line;
  size_t k = 0;
  size_t clear = 0;
  while (std::getline(greedy, line) && k < tokens.size()) {
    std::istringstream in(line);
    int id = 0;
    double margin = 0.0;
    in >> id >> margin;
    if (margin < 1e-3) break;
    EXPECT_EQ(tokens[k], id) << "token " << k;
    ++k;
    ++clear;
  }
  EXPECT_GT(clear, 10u);
  std::cout << clear << " decoded ids compared\n";
}

}  // namespace
