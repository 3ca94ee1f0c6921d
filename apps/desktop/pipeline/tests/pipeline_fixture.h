/*
 * Runs a Pipeline step by step under a test's control. The constructor builds the AppState and the
 * ports, SetUp makes the pipeline from those ports, and a test then feeds engine events in through
 * handle and reads back jobs, insert requests, log records, widget phases and event names. The
 * fixture and the ports share the fakes by shared_ptr, so a test can script or inspect a fake that
 * the pipeline holds. Reading jobs, inserts, logs, widget phases or event names removes them, so a
 * second read shows only what came later. After changing ports, a test calls make_pipeline again.
 */
#pragma once
// Fakes of the pipeline's ports and a fixture with the real takes store in a
// temporary folder, the real 16-slot insert-requests channel, a fake shell
// whose posted steps run when the test says so, and a fake clock.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "local/local_tiers.h"
#include "pipeline/engine_events.h"
#include "pipeline/pipeline.h"
#include "pipeline/take_status.h"
#include "pipeline/transcribe_worker.h"
#include "platform/fake/fake_key_state_source.h"
#include "records/channels.h"
#include "settings/settings_store.h"
#include "shell/fake_shell.h"

namespace quillora::pipeline::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ql::engine::BindingAction;
using ql::engine::EngineErrorCode;
namespace ev = ql::engine::event;

// Installed tiers chosen by the rule of the real bookkeeping.
class FakeTiers final : public LocalTierBook {
 public:
  // Gives nullopt when the requested tier is not installed, even if another installed tier would
  // do. A substitute is sought only when the requested tier lacks the language, in the order
  // Standard, Lite, Pro, Live; English is not on that list.
  std::optional<LocalTier> resolve_usable_tier(LocalTier requested,
                                               const std::optional<std::string>& language) override {
    if (!installed.count(requested)) return std::nullopt;
    // The view borrows from language, so it is good only for this call. No language is passed on
    // as nullopt, not as an empty code.
    const std::optional<std::string_view> code = language ? std::optional<std::string_view>(*language) : std::nullopt;
    if (local::tier_supports_language(requested, code)) return requested;
    for (LocalTier t : {LocalTier::Standard, LocalTier::Lite, LocalTier::Pro, LocalTier::Live})
      if (installed.count(t) && local::tier_supports_language(t, code)) return t;
    return std::nullopt;
  }
  bool tier_use_begin(LocalTier tier) override {
    // The hook runs before the check of deleting, so a hook that adds the tier there makes this
    // same call fail.
    if (on_use_begin) on_use_begin();
    // A refused begin leaves the count alone, so it needs no matching end.
    if (deleting.contains(tier)) return false;
    ++in_use[tier];
    return true;
  }
  void tier_use_end(LocalTier tier) override {
    // The count stops at zero, so 0 tells a test that no begin was left open, not how many ends
    // were called.
    if (in_use[tier] > 0) --in_use[tier];
  }
  // Keeps each report whatever the error is, so tests see what was reported and not what a real
  // book would make of it.
  void mark_tier_broken(LocalTier tier, LocalError error) override { broken.emplace_back(tier, error); }

  std::set<LocalTier> installed;
  std::map<LocalTier, int> in_use;
  std::set<LocalTier> deleting;  // tiers whose begin is refused
  std::function<void()> on_use_begin;  // runs inside the caller's step
  std::vector<std::pair<LocalTier, LocalError>> broken;
};

// Answers each file transcription with the next scripted result.
class FakeTranscriber final : public FileTranscriber {
 public:
  sidecar::LocalResult<sidecar::TranscribeOutcome> transcribe_file(
      const sidecar::TranscribeFileRequest& request) override {
    // Noted before the script is looked at, so a call with nothing scripted still shows up in
    // requests.
    requests.push_back(request);
    // An unscripted call fails with an ordinary error instead of reading from an empty queue.
    if (script.empty()) return LocalError::Protocol;
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  // Queues a success. The audio length is fixed at 2000 ms however long the recording was, so it
  // can be told apart from the recording's own duration.
  void text(std::string text, std::optional<std::string> lang = std::nullopt) {
    sidecar::TranscribeOutcome out;
    out.text = std::move(text);
    out.lang = std::move(lang);
    out.audio_ms = 2000;
    out.decode_ms = 150;
    script.emplace_back(std::move(out));
  }
  void error(LocalError e) { script.emplace_back(e); }

  std::deque<sidecar::LocalResult<sidecar::TranscribeOutcome>> script;
  std::vector<sidecar::TranscribeFileRequest> requests;
};

// Polishes by upper-casing the first word's first letter and adding a full stop.
class FakePolisher final : public Polisher {
 public:
  // Puts "Polished: " before the text and a full stop after it and leaves the letters as they are:
  // "make it nice" with 3 words becomes "Polished: make it nice." with 4.
  PolishOutcome polish_text(const PolishRequest& request, store::PolishRecord pending) override {
    requests.push_back(request);
    // A copy taken while the record is still pending; the changes below go to the copy inside the
    // outcome.
    records.push_back(pending);
    PolishOutcome out;
    out.text = "Polished: " + request.text + ".";
    out.words = request.words + 1;
    out.record = pending;
    out.record.state = store::PolishState::Applied;
    out.record.credits_charged = 1;
    return out;
  }
  std::vector<PolishRequest> requests;
  std::vector<store::PolishRecord> records;
};

// Puts the names of all notifications into one list, so a test can check their order across kinds.
// Payloads go into separate lists.
class RecordingEvents final : public PipelineEvents {
 public:
  void status_changed() override { names.push_back("status"); }
  void bindings_changed() override { names.push_back("bindings"); }
  void stats_changed() override { names.push_back("stats"); }
  void takes_changed(ipc::TakesChangedReason reason) override {
    switch (reason) {
      case ipc::TakesChangedReason::Created: names.push_back("takes:created"); break;
      case ipc::TakesChangedReason::Updated: names.push_back("takes:updated"); break;
      case ipc::TakesChangedReason::Deleted: names.push_back("takes:deleted"); break;
    }
  }
  void engines_changed() override { names.push_back("engines"); }
  void binding_captured(std::optional<std::string> input) override {
    names.push_back("captured");
    captured.push_back(std::move(input));
  }
  void live_text(ipc::LiveText text) override {
    names.push_back("live-text");
    live.push_back(std::move(text));
  }
  // Empties names only; captured and live keep growing until a test clears them.
  std::vector<std::string> take() { return std::exchange(names, {}); }

  std::vector<std::string> names;
  std::vector<std::optional<std::string>> captured;
  std::vector<ipc::LiveText> live;
};

class FakeWidget final : public app::WidgetView {
 public:
  void widget_tick() override {}
  void set_fullscreen_suppressed(bool) override {}
  void apply_screen_layout(const platform::ScreenLayout&) override {}
  void toggle_widget_visibility() override { ++toggles; }
  void set_phase(app::WidgetPhase phase, std::optional<std::string> text) override {
    shown.push_back({phase, std::move(text)});
  }
  void enter_recording() override { ++recordings; }
  // Reports a move only when the position differs from the last one. The start is 0,0, so a first
  // drag to 0,0 counts as no move.
  bool follow_drag(int32_t x, int32_t y, bool) override {
    const bool moved = x != x_ || y != y_;
    x_ = x;
    y_ = y;
    return moved;
  }
  void save_position() override { ++saves; }

  std::vector<WidgetStatus> shown;
  int toggles = 0;
  int recordings = 0;
  int saves = 0;

 private:
  int32_t x_ = 0, y_ = 0;
};

struct LoggedEvent {
  std::string name;  // "cat/msg"
  nlohmann::json data;
};

class PipelineFixture : public ::testing::Test {
 public:
  PipelineFixture() : app(shell, clock) {
    // The process id and a random number keep fixtures in parallel or successive runs out of each
    // other's folders.
    dir = fs::temp_directory_path() /
          ("ql-pipeline-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "audio");
    clock.set_unix_ms(1'767'225'600'000);  // 2026-01-01T00:00:00.000Z
    auto [log_tx, log_rx_] = log::make_log_channel();
    log_rx = std::move(log_rx_);
    state = std::make_shared<app::AppState>();
    state->log = log_tx;
    // Only the paths are set here, so takes.json does not exist until something saves the store.
    state->takes.with([&](store::TakesStore& t) {
      t.path = dir / "takes.json";
      t.audio_folder = dir / "audio";
    });
    state->dictionary.with([&](store::DictionaryStore& d) { d.path = dir / "dictionary.json"; });
    state->widget.with([&](std::shared_ptr<app::WidgetView>& v) { v = widget; });
    auto [insert_tx, insert_rx] = ql::rt::bounded<InsertRequest>(ql::engine::kInsertRequestsCapacity);
    // Kept as a member so that the channel stays open and offers wait there until next_insert
    // takes them.
    inserts = std::move(insert_rx);
    ports.tiers = tiers;
    ports.transcriber = transcriber;
    ports.polisher = polisher;
    ports.insert = std::make_shared<ChannelInsertQueue>(insert_tx);
    ports.events = events;
    ports.keys = keys;
    // Matches the local_tier chosen below; without it resolve_usable_tier would find nothing for
    // the default settings.
    tiers->installed = {LocalTier::Standard};
    set_settings([](store::Settings& s) {
      s.voice.engine = store::EngineChoice::Local;
      s.voice.local_tier = store::LocalTier::LocalStandard;
      s.voice.language = store::DictationLanguage::of("en");
    });
  }
  ~PipelineFixture() override {
    // With an error_code remove_all reports failure through it instead of throwing a filesystem
    // error out of a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Done here and not in the constructor because make_pipeline uses ASSERT_TRUE, which returns
  // from its function and so cannot be used in a constructor.
  void SetUp() override { make_pipeline(); }

  // May be called again after ports has changed. The AppState stays the same object and only its
  // pipeline is replaced.
  void make_pipeline() {
    pipeline = std::make_shared<Pipeline>(ports);
    state->pipeline = pipeline;
    if (!app.state()) {
      ASSERT_TRUE(app.manage(state));
    }
    // Holding the receiver lets tests take jobs by hand, but this pipeline then has none left to
    // give to a worker thread.
    jobs = pipeline->take_job_receiver();
  }

  // Starts from the current settings, so changes add up over several calls. The first call comes
  // from the constructor, finds no store and starts from the defaults.
  void set_settings(const std::function<void(store::Settings&)>& change) {
    store::SettingsLoad load;
    if (state->settings) load.settings = state->settings->settings();
    change(load.settings);
    state->settings = std::make_shared<settings::SettingsStore>(dir / "settings.json", std::move(load));
  }

  void handle(ql::engine::EngineEvent event) { pipeline->handle_engine_event(app, std::move(event)); }

  // The window the fixture's takes are started in.
  static ql::engine::TargetInfo editor() {
    ql::engine::TargetInfo t;
    t.exe_name = "gedit";
    t.hwnd = 77;
    return t;
  }

  static ev::RecordingStarted started(uint64_t capture_id, BindingAction trigger = BindingAction::PushToTalk) {
    ev::RecordingStarted e;
    e.reply.capture_id = capture_id;
    e.reply.warm = true;
    e.reply.pre_roll_ms = 750;
    e.trigger = trigger;
    e.target = editor();
    return e;
  }

  ev::RecordingStopped stopped(uint64_t capture_id, uint32_t duration_ms = 2000,
                               BindingAction trigger = BindingAction::PushToTalk) const {
    ev::RecordingStopped e;
    e.result.capture_id = capture_id;
    // Uses the engine's own naming, so capture 1000 gives audio/take-1000.wav.
    e.result.path = dir / "audio" / ql::engine::take_file_name(capture_id);
    e.result.duration_ms = duration_ms;
    e.result.dropped_blocks = 2;
    e.trigger = trigger;
    e.target = editor();
    return e;
  }

  // A started and stopped recording of capture_id.
  void record(uint64_t capture_id, uint32_t duration_ms = 2000, BindingAction trigger = BindingAction::PushToTalk) {
    handle(started(capture_id, trigger));
    // Moves the fake time by the recording's length, so the clock agrees with the duration
    // reported in the stop event.
    clock.advance(std::chrono::milliseconds(duration_ms));
    handle(stopped(capture_id, duration_ms, trigger));
  }

  // Does not wait. An empty queue, a closed one and a missing receiver all give nullopt.
  std::optional<TranscriptionJob> next_job() {
    if (!jobs) return std::nullopt;
    auto got = jobs->try_recv();
    if (!got.ok()) return std::nullopt;
    return std::move(*got.value);
  }

  // Returns a copy that later changes do not reach. It is a temporary in calls such as
  // takes().front(), so copy a record out rather than keep a reference to it.
  std::vector<store::TakeRecord> takes() const {
    return state->takes.with([](const store::TakesStore& t) { return t.takes; });
  }
  // takes.json as written.
  nlohmann::json takes_file() const {
    std::ifstream in(dir / "takes.json");
    // JSON null means that no file has been written yet.
    if (!in) return nullptr;
    // With exceptions off, broken content gives a discarded value instead of a throw.
    return nlohmann::json::parse(in, nullptr, false);
  }
  void break_takes_file() {
    // The parent folder does not exist, so saving fails, while the records in memory and the
    // earlier takes.json stay as they were.
    state->takes.with([&](store::TakesStore& t) { t.path = dir / "no-such-folder" / "takes.json"; });
  }
  void mend_takes_file() {
    state->takes.with([&](store::TakesStore& t) { t.path = dir / "takes.json"; });
  }

  app::RuntimeState runtime() const { return state->runtime.copy(); }

  std::vector<LoggedEvent> drain_log() {
    std::vector<LoggedEvent> out;
    for (;;) {
      auto r = log_rx.try_recv();
      if (!r.ok()) break;
      out.push_back({r.value->cat + "/" + r.value->msg, r.value->data});
    }
    return out;
  }
  // Drains the whole log and drops the other names, so a test that needs two names from one run
  // has to use drain_log.
  std::vector<LoggedEvent> logged(std::string_view name) {
    std::vector<LoggedEvent> out;
    for (auto& e : drain_log())
      if (e.name == name) out.push_back(std::move(e));
    return out;
  }

  // Runs the posted widget steps; what the widget was told since the last call.
  std::vector<WidgetStatus> widget_shown() {
    // Widget calls wait in the shell as posted steps; without this, shown would lack the latest
    // phases.
    shell.run_posted();
    return std::exchange(widget->shown, {});
  }

  std::optional<InsertRequest> next_insert() {
    auto got = inserts.try_recv();
    if (!got.ok()) return std::nullopt;
    return std::move(*got.value);
  }

  // The clock and the shell stand before app because app is constructed from them and members are
  // built in declaration order.
  ql::rt::FakeClock clock;
  shell::FakeShell shell;
  app::App app;
  fs::path dir;
  log::LogReceiver log_rx;
  std::shared_ptr<app::AppState> state;
  // These initializers run before the constructor's body, which can therefore put the fakes into
  // ports.
  std::shared_ptr<FakeTiers> tiers = std::make_shared<FakeTiers>();
  std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
  std::shared_ptr<FakePolisher> polisher = std::make_shared<FakePolisher>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<FakeWidget> widget = std::make_shared<FakeWidget>();
  std::shared_ptr<ql::engine::platform::fake::FakeKeyStateSource> keys =
      std::make_shared<ql::engine::platform::fake::FakeKeyStateSource>();
  ql::rt::Receiver<InsertRequest> inserts;
  PipelinePorts ports;
  std::shared_ptr<Pipeline> pipeline;
  std::optional<JobReceiver> jobs;
};

}  // namespace quillora::pipeline::test
