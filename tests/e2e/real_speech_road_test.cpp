// Dictation on real speech: the model server serves a trained recogniser as
// local-lite's model file, the microphone speaks whole sentences while the
// test holds push to talk, and the exact sentence reaches the focused window.
#include <gtest/gtest.h>

#include <algorithm>

#include "road_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The sentence that meets the test's dictionary entry, and the entry.
constexpr const char* kNameClip = "exact03.wav";
constexpr const char* kHeardName = "zoe";
constexpr const char* kPreferredName = "Zo\u00eb";

class RealSpeechRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    sentences_ = exact_sentences();
    if (sentences_.empty()) GTEST_SKIP() << "shared data missing: " << recogniser_dir() / "dictation";
    model_ = make_recogniser_lite_model();
    if (!model_) GTEST_SKIP() << "shared data missing: " << recogniser_dir() / "model.gguf";
    if (auto why = world_.start_x(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = world_.start_pulse(sentences_.front().samples); !why.empty()) GTEST_SKIP() << why;
    world_.write_settings();
    world_.write_bindings(/*toggle_on_f10=*/false);
    world_.write_dictionary(kHeardName, kPreferredName);
  }

  // The tests speak exact03 and exact05: the recogniser gives their text
  // wherever in its 10 ms frames the recording happens to start (0 of 157
  // offsets over 0.4 s), where the other clips change a letter at some
  // offsets (3 to 7 of 50) and a busy machine picks the offset. exact03
  // meets the dictionary entry: the program delivers it dictated().
  const Sentence& sentence(const std::string& clip) {
    for (const auto& s : sentences_)
      if (s.clip == clip) return s;
    ADD_FAILURE() << clip << " is not among the exact sentences";
    return sentences_.front();
  }

  // The text the program delivers for a sentence: the recogniser's words
  // with the test's dictionary entry applied.
  static std::string dictated(const Sentence& s) {
    std::string text = " " + s.text + " ";
    const std::string heard = std::string(" ") + kHeardName + " ";
    for (size_t at; (at = text.find(heard)) != std::string::npos;)
      text.replace(at, heard.size(), std::string(" ") + kPreferredName + " ");
    return text.substr(1, text.size() - 2);
  }

  void say(const Sentence& s) { ASSERT_TRUE(world_.say(s.samples)) << "no recording started\n" << describe_log(); }

  // The take stored with that text and delivery "pasted"; null when none
  // is within 20 s.
  nlohmann::json pasted_take(const std::string& text) {
    nlohmann::json found;
    eventually(
        [&] {
          for (const auto& t : world_.takes().value("takes", nlohmann::json::array())) {
            if (t.value("text", nlohmann::json()) == text && t.value("delivery", nlohmann::json()) == "pasted") {
              found = t;
              return true;
            }
          }
          return false;
        },
        20s);
    return found;
  }

  // What the engine itself hears in a stored take's WAV.
  std::optional<std::string> heard_in(const nlohmann::json& take) {
    Recogniser engine(recogniser_dir() / "model.gguf");
    if (!engine.ok()) return std::nullopt;
    return engine.transcribe(read_take_samples(world_.data() / "audio" / take["audioFile"].get<std::string>()), 2);
  }

  std::string tier_state(const std::string& tier) {
    const auto status = world_.page().call("engines_local_status");
    if (!status || !(*status)["ok"].get<bool>()) return "";
    for (const auto& row : (*status)["value"]["tiers"])
      if (row["tierId"] == tier) return row["state"];
    return "";
  }

  std::vector<Sentence> sentences_;
  std::optional<ModelFile> model_;
};

TEST_F(RealSpeechRoadTest, PushToTalkDownloadsTheRecogniserAndPastesTheSpokenSentence) {
  ASSERT_EQ(world_.start_model_server(*model_), "");
  start_clients("Gedit");
  launch();

  // First use: the tier's model comes from the model server.
  ASSERT_NO_FATAL_FAILURE(request_download());
  ASSERT_TRUE(download_ends()) << describe_log();
  const fs::path model_path = world_.data() / "models" / model_->name;
  EXPECT_EQ(fs::file_size(model_path), model_->size);
  EXPECT_EQ(read_file(model_path).substr(0, model_->head.size()), model_->head);

  const Sentence& spoken = sentence(kNameClip);
  const std::string expected = dictated(spoken);
  ASSERT_NE(expected, spoken.text) << "the dictionary entry meets this sentence";
  ASSERT_NO_FATAL_FAILURE(say(spoken));
  const auto text = pasted();
  ASSERT_TRUE(text) << describe_log();
  EXPECT_EQ(*text, hex(expected));
  const auto keys = target_.lines();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "key 55 4"), keys.end()) << "Ctrl+V: " << nlohmann::json(keys).dump();
  EXPECT_TRUE(eventually([&] { return world_.x().clipboard_text() == owner_clipboard_text(); }, 10s))
      << "the clipboard is the owner's again";

  const auto stored = pasted_take(expected);
  ASSERT_FALSE(stored.is_null()) << world_.takes().dump();
  EXPECT_EQ(stored["status"], "done");
  EXPECT_EQ(stored["tier"], "local-lite");
  EXPECT_EQ(stored["words"], 11);
  EXPECT_EQ(stored["errorCode"], nullptr);
  const fs::path wav = world_.data() / "audio" / stored["audioFile"].get<std::string>();
  ASSERT_TRUE(fs::exists(wav));
  // The WAV holds the whole sentence: at least its length, and the engine
  // hears the sentence in it.
  EXPECT_GE(read_take_samples(wav).size(), spoken.samples.size());
  EXPECT_EQ(heard_in(stored), spoken.text);

  const auto history = world_.page().call("takes_list", nlohmann::json::object());
  ASSERT_TRUE(history);
  ASSERT_TRUE((*history)["ok"].get<bool>()) << history->dump();
  const auto& items = (*history)["value"]["items"];
  ASSERT_EQ(items.size(), 1u) << history->dump();
  EXPECT_EQ(items[0]["id"], stored["id"]);
  EXPECT_EQ(items[0]["status"], "done");
  EXPECT_EQ(items[0]["preview"], expected);
  EXPECT_EQ(items[0]["words"], 11);
  EXPECT_EQ(items[0]["tier"], "local-lite");
  EXPECT_EQ(items[0]["delivery"], "pasted");
  EXPECT_EQ(items[0]["audioAvailable"], true);

  bool transcribed = false;
  for (const auto& r : world_.log_records()) {
    if (r["cat"] != "local" || r["msg"] != "transcribed") continue;
    transcribed = true;
    EXPECT_EQ(r["data"]["tier"], "local-lite") << r.dump();
    EXPECT_EQ(r["data"]["source"], "file") << r.dump();
  }
  EXPECT_TRUE(transcribed) << describe_log();
  EXPECT_EQ(world_.error_records(), std::vector<nlohmann::json>{});
}

TEST_F(RealSpeechRoadTest, ATerminalTargetGetsTheSentenceThroughControlShiftV) {
  world_.install_model(*model_);
  start_clients("kitty");  // xterm itself pastes PRIMARY on Shift+Insert
  launch();

  const Sentence& spoken = sentence("exact03.wav");
  ASSERT_NO_FATAL_FAILURE(say(spoken));
  const auto text = pasted();
  ASSERT_TRUE(text) << describe_log();
  EXPECT_EQ(*text, hex(dictated(spoken)));
  const auto keys = target_.lines();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "key 55 5"), keys.end())
      << "Ctrl+Shift+V: " << nlohmann::json(keys).dump();
  EXPECT_FALSE(pasted_take(dictated(spoken)).is_null()) << world_.takes().dump();
  EXPECT_EQ(world_.error_records(), std::vector<nlohmann::json>{});
}

TEST_F(RealSpeechRoadTest, TakesInARowEachGiveTheirOwnSentence) {
  world_.install_model(*model_);
  start_clients("Gedit");
  launch();

  // The first sentence again after another: nothing of a take is carried
  // into the next.
  const std::vector<const Sentence*> spoken = {&sentence("exact03.wav"), &sentence("exact05.wav"),
                                               &sentence("exact03.wav")};
  std::vector<std::string> expected;
  for (const Sentence* s : spoken) {
    ASSERT_NO_FATAL_FAILURE(say(*s));
    expected.push_back(hex(dictated(*s)));
    ASSERT_TRUE(eventually([&] { return pastes().size() == expected.size(); }, 60s)) << describe_log();
  }
  EXPECT_EQ(pastes(), expected);

  const auto history = world_.page().call("takes_list", nlohmann::json::object());
  ASSERT_TRUE(history);
  ASSERT_TRUE((*history)["ok"].get<bool>()) << history->dump();
  const auto& items = (*history)["value"]["items"];
  ASSERT_EQ(items.size(), 3u) << history->dump();
  // Newest first, each with its own recording.
  std::set<std::string> recordings;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i]["preview"], dictated(*spoken[2 - i])) << history->dump();
    EXPECT_EQ(items[i]["audioAvailable"], true);
    recordings.insert(take(items[i]["id"])["audioFile"].get<std::string>());
  }
  EXPECT_EQ(recordings.size(), 3u);
  EXPECT_EQ(world_.error_records(), std::vector<nlohmann::json>{});
}

TEST_F(RealSpeechRoadTest, ATakeWhileTheModelDownloadsIsKeptRecordedAndTheNextTakeIsTranscribed) {
  ASSERT_EQ(world_.start_model_server(*model_), "");
  world_.hold_model_file(true);
  start_clients("Gedit");
  launch();

  ASSERT_NO_FATAL_FAILURE(request_download());
  ASSERT_TRUE(eventually([&] { return tier_state("local-lite") == "downloading"; }, 30s)) << describe_log();

  // The tier is not installed yet: the take is stored with its audio, for
  // a later transcription, and nothing reaches the target.
  const Sentence& early = sentence("exact03.wav");
  ASSERT_NO_FATAL_FAILURE(say(early));
  ASSERT_TRUE(eventually([&] { return only_take().value("status", "") == "recorded"; }, 20s)) << world_.takes().dump();
  const auto kept = only_take();
  EXPECT_EQ(kept["errorCode"], "model_not_installed");
  EXPECT_EQ(kept["attempts"], 0);
  EXPECT_EQ(kept["text"], nullptr);
  EXPECT_TRUE(fs::exists(world_.data() / "audio" / kept["audioFile"].get<std::string>()));
  // The widget is told after the take is stored.
  const auto saved_shown = [&] {
    for (const auto& e : world_.page().events()) {
      if (e["event"] == "widget-snapshot" && e["payload"].value("phase", "") == "done" &&
          e["payload"].value("message", nlohmann::json()) == "Recording saved")
        return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(saved_shown, 10s));
  EXPECT_EQ(tier_state("local-lite"), "downloading");

  world_.hold_model_file(false);
  ASSERT_TRUE(download_ends()) << describe_log();

  const Sentence& later = sentence("exact05.wav");
  ASSERT_NO_FATAL_FAILURE(say(later));
  ASSERT_TRUE(eventually([&] { return !pastes().empty(); }, 60s)) << describe_log();
  EXPECT_EQ(pastes(), std::vector<std::string>{hex(dictated(later))});

  // The kept take is transcribed on request, from its own audio, and is not
  // pasted anywhere.
  const auto retry = world_.page().call("takes_retry", {{"id", kept["id"]}, {"tier", nullptr}});
  ASSERT_TRUE(retry);
  ASSERT_TRUE((*retry)["ok"].get<bool>()) << retry->dump();
  ASSERT_TRUE(eventually([&] { return take(kept["id"]).value("status", "") == "done"; }, 60s))
      << world_.takes().dump() << describe_log();
  const auto retried = take(kept["id"]);
  EXPECT_EQ(retried["text"], dictated(early));
  EXPECT_EQ(retried["delivery"], "notInserted");
  EXPECT_EQ(pastes().size(), 1u);
  EXPECT_EQ(world_.error_records(), std::vector<nlohmann::json>{});
}

TEST_F(RealSpeechRoadTest, CopyFromHistoryPutsTheTakesTextOnTheClipboardForTheNextPaste) {
  world_.install_model(*model_);
  start_clients("Gedit");
  launch();

  const Sentence& spoken = sentence("exact05.wav");
  ASSERT_NO_FATAL_FAILURE(say(spoken));
  ASSERT_TRUE(pasted()) << describe_log();
  const auto stored = pasted_take(spoken.text);
  ASSERT_FALSE(stored.is_null()) << world_.takes().dump();
  ASSERT_TRUE(eventually([&] { return world_.x().clipboard_text() == owner_clipboard_text(); }, 10s));

  const auto copy = world_.page().call("takes_copy", {{"id", stored["id"]}, {"variant", "final"}});
  ASSERT_TRUE(copy);
  ASSERT_TRUE((*copy)["ok"].get<bool>()) << copy->dump();
  EXPECT_EQ((*copy)["value"], nullptr);
  EXPECT_EQ(world_.x().clipboard_text(), spoken.text);

  // The user pastes it into the focused window.
  world_.x().key(37, true);  // Control_L
  world_.x().key(55, true);  // v
  world_.x().key(55, false);
  world_.x().key(37, false);
  ASSERT_TRUE(eventually([&] { return pastes().size() == 2; }, 10s)) << nlohmann::json(target_.lines()).dump();
  EXPECT_EQ(pastes()[1], hex(spoken.text));
  EXPECT_EQ(take(stored["id"])["delivery"], "pasted") << "a copy records no delivery";
  EXPECT_EQ(world_.error_records(), std::vector<nlohmann::json>{});
}

}  // namespace
}  // namespace e2e
