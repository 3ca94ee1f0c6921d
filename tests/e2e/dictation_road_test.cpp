// One dictation the way a user makes it, with every process real: the
// shortcut on an X server, the microphone on a PulseAudio daemon, the model
// downloaded from a model server, ql-local transcribing, and the text pasted
// into the focused window.
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>

#include "road_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Held this long per take. The service's time limit for a file grows with the
// audio's length; a longer take leaves a loaded machine room to decode.
constexpr auto kSpeech = 4000ms;

class DictationRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    if (auto why = world_.start_x(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = world_.start_pulse(); !why.empty()) GTEST_SKIP() << why;
    model_ = make_lite_model(world_.root() / "scratch");
    if (!model_) GTEST_SKIP() << "shared data missing: " << shared_data_dir() / "whisper";
    world_.write_settings();
    world_.write_bindings(/*toggle_on_f10=*/true);
    world_.write_dictionary("fellow", "dear");
    expected_ = "And so my dear Americans";
  }

  // Holds the push-to-talk key while speaking.
  void hold_to_talk() {
    world_.mic().speak(true);
    world_.x().key(kF9, true);
    std::this_thread::sleep_for(kSpeech);
    world_.x().key(kF9, false);
    world_.mic().speak(false);
  }

  std::optional<ModelFile> model_;
  std::string expected_;
};

TEST_F(DictationRoadTest, PushToTalkDownloadsTheModelTranscribesAndPastesIntoTheFocusedWindow) {
  ASSERT_EQ(world_.start_model_server(*model_), "");
  start_clients("Gedit");
  launch();

  // First use: the tier's model comes from the model server.
  ASSERT_NO_FATAL_FAILURE(request_download());
  const fs::path model_path = world_.data() / "models" / model_->name;
  ASSERT_TRUE(download_ends()) << describe_log();
  EXPECT_EQ(fs::file_size(model_path), model_->size);
  EXPECT_FALSE(fs::exists(model_path.string() + ".part"));

  hold_to_talk();
  const auto text = pasted();
  ASSERT_TRUE(text) << describe_log();
  EXPECT_EQ(*text, hex(expected_)) << "the target got the transcript with the dictionary applied";
  const auto keys = target_.lines();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "key 55 4"), keys.end()) << "Ctrl+V: " << nlohmann::json(keys).dump();

  // The clipboard is the owner's again once the paste was read.
  EXPECT_TRUE(eventually([&] { return world_.x().clipboard_text() == owner_clipboard_text(); }, 10s));

  ASSERT_TRUE(eventually([&] { return only_take().value("delivery", nlohmann::json()) == "pasted"; }, 20s))
      << world_.takes().dump();
  const auto take = only_take();
  EXPECT_EQ(take["status"], "done");
  EXPECT_EQ(take["text"], expected_);
  EXPECT_EQ(take["tier"], "local-lite");
  const fs::path wav = world_.data() / "audio" / take["audioFile"].get<std::string>();
  ASSERT_TRUE(fs::exists(wav));
  // 16 kHz mono 16-bit: at least most of the held time was recorded.
  EXPECT_GT(fs::file_size(wav), 44u + 32000u * 1u);

  const auto history = world_.page().call("takes_list", nlohmann::json::object());
  ASSERT_TRUE(history);
  ASSERT_TRUE((*history)["ok"].get<bool>()) << history->dump();
  const auto& items = (*history)["value"]["items"];
  ASSERT_EQ(items.size(), 1u) << history->dump();
  EXPECT_EQ(items[0]["id"], take["id"]);
  EXPECT_EQ(items[0]["preview"], expected_);
  EXPECT_EQ(items[0]["delivery"], "pasted");
  EXPECT_EQ(items[0]["audioAvailable"], true);

  const auto phases = widget_phases();
  const auto recording = std::find(phases.begin(), phases.end(), "recording");
  ASSERT_NE(recording, phases.end()) << nlohmann::json(phases).dump();
  EXPECT_NE(std::find(recording, phases.end(), "processing"), phases.end()) << nlohmann::json(phases).dump();

  EXPECT_EQ(world_.error_records(), std::vector<nlohmann::json>{});
}

TEST_F(DictationRoadTest, ToggleBindingStartsAndStopsTheTake) {
  world_.install_model(*model_);
  start_clients("Gedit");
  launch();

  world_.mic().speak(true);
  world_.x().key(kF10, true);
  world_.x().key(kF10, false);
  std::this_thread::sleep_for(kSpeech);
  // The stop key is still down when the text is ready: the paste waits for
  // its release instead of landing in the hook's key grab.
  world_.x().key(kF10, true);
  world_.mic().speak(false);
  ASSERT_TRUE(eventually([&] { return world_.logged("local", "transcribed"); }, 60s)) << describe_log();
  std::this_thread::sleep_for(150ms);
  world_.x().key(kF10, false);

  const auto text = pasted();
  ASSERT_TRUE(text) << describe_log();
  EXPECT_EQ(*text, hex(expected_));
  ASSERT_TRUE(eventually([&] { return only_take().value("delivery", nlohmann::json()) == "pasted"; }, 20s));
  EXPECT_EQ(world_.error_records(), std::vector<nlohmann::json>{});
}

TEST_F(DictationRoadTest, ATerminalTargetGetsControlShiftV) {
  world_.install_model(*model_);
  start_clients("kitty");  // xterm itself pastes PRIMARY on Shift+Insert
  launch();

  hold_to_talk();
  const auto text = pasted();
  ASSERT_TRUE(text) << describe_log();
  EXPECT_EQ(*text, hex(expected_));
  // The chord the target saw: V (keycode 55) with Control and Shift held (state 4 | 1).
  bool shift_control_v = false;
  for (const auto& line : target_.lines()) {
    if (line == "key 55 5") shift_control_v = true;
  }
  EXPECT_TRUE(shift_control_v) << nlohmann::json(target_.lines()).dump();
  EXPECT_EQ(world_.error_records(), std::vector<nlohmann::json>{});
}

TEST_F(DictationRoadTest, TheServiceDyingDuringATakeFailsItKeepsTheAudioAndTheNextTakeWorks) {
  world_.install_model(*model_);
  start_clients("Gedit");
  launch();

  // A first take starts the service and loads the model.
  hold_to_talk();
  ASSERT_TRUE(pasted()) << describe_log();
  ASSERT_TRUE(eventually([&] { return only_take().value("delivery", nlohmann::json()) == "pasted"; }, 20s));
  const std::string first_id = only_take()["id"];
  ASSERT_FALSE(world_.services().empty());

  // Frozen before the key is released, the service cannot answer the take;
  // then it is killed, and so is every restart until the take has failed.
  for (pid_t pid : world_.services()) ::kill(pid, SIGSTOP);
  hold_to_talk();
  std::this_thread::sleep_for(300ms);
  auto second = [&] {
    for (const auto& t : world_.takes().value("takes", nlohmann::json::array()))
      if (t["id"] != first_id) return t;
    return nlohmann::json::object();
  };
  const bool failed = eventually(
      [&] {
        for (pid_t pid : world_.services()) ::kill(pid, SIGKILL);
        return second().value("status", "") == "failed";
      },
      120s);
  ASSERT_TRUE(failed) << world_.takes().dump() << describe_log();
  EXPECT_TRUE(world_.logged("local", "died"));
  const auto lost = second();
  EXPECT_TRUE(fs::exists(world_.data() / "audio" / lost["audioFile"].get<std::string>())) << "the audio is kept";
  EXPECT_EQ(pastes().size(), 1u);

  // The service is started again and the next take goes through.
  hold_to_talk();
  ASSERT_TRUE(eventually([&] { return pastes().size() == 2; }, 120s)) << describe_log();
  EXPECT_EQ(pastes(), (std::vector<std::string>{hex(expected_), hex(expected_)}));
}

class DictationWithoutXTest : public ::testing::Test {
 protected:
  void TearDown() override { check_program_output(world_); }
  World world_;
};

TEST_F(DictationWithoutXTest, WithoutADisplayTheHookIsUnavailableAndTheMainWindowStillDictates) {
  if (auto why = world_.start_pulse(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = world_.start_wayland(); !why.empty()) GTEST_SKIP() << why;
  const auto model = make_lite_model(world_.root() / "scratch");
  if (!model) GTEST_SKIP() << "shared data missing: " << shared_data_dir() / "whisper";
  world_.write_settings();
  world_.write_bindings(false);
  world_.install_model(*model);

  ASSERT_GT(world_.launch({.with_x = false, .wayland_display = "wayland-ql-e2e"}), 0);
  ASSERT_TRUE(world_.page().wait_connected(60s)) << read_file(world_.program_output());
  ASSERT_TRUE(eventually([&] { return world_.logged("app", "started"); }));

  ASSERT_TRUE(eventually([&] { return world_.logged("engine", "ready"); }, 30s));
  for (const auto& r : world_.log_records()) {
    if (r["cat"] == "engine" && r["msg"] == "ready") {
      EXPECT_EQ(r["data"]["hook"], false) << r.dump();
    }
  }
  const auto status = world_.page().call("status_get");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["value"]["state"], "hookUnavailable") << status->dump();

  world_.mic().speak(true);
  const auto started = world_.page().call("dictation_start");
  ASSERT_TRUE(started);
  EXPECT_TRUE((*started)["ok"].get<bool>()) << started->dump();
  std::this_thread::sleep_for(kSpeech);
  const auto stopped = world_.page().call("dictation_stop");
  world_.mic().speak(false);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE((*stopped)["ok"].get<bool>()) << stopped->dump();

  ASSERT_TRUE(eventually(
      [&] {
        const auto t = world_.takes();
        return t.contains("takes") && t["takes"].size() == 1 && t["takes"][0]["status"] == "done";
      },
      60s))
      << world_.takes().dump();
  const auto take = world_.takes()["takes"][0];
  EXPECT_EQ(take["text"], model->transcript);
  EXPECT_TRUE(fs::exists(world_.data() / "audio" / take["audioFile"].get<std::string>()));
  EXPECT_NE(take["delivery"], "pasted");
}

}  // namespace
}  // namespace e2e
