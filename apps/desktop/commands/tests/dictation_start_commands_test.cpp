// dictation_start against the real pipeline's answers to its start waiters,
// with the fake clock for the 10 s wait.

#include "commands/dictation_start_commands.h"

#include <future>
#include <thread>

#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

using pipeline::test::PipelineFixture;
using Receiver = ql::rt::Receiver<app::StartAnswer>;

class DictationStartTest : public PipelineFixture {
 protected:
  Receiver begin() {
    auto begun = begin_dictation_start(*state, send);
    if (std::holds_alternative<ipc::Answer>(begun)) {
      ADD_FAILURE() << "answered at once";
      return {};
    }
    return std::move(std::get<Receiver>(begun));
  }
  ipc::Answer begin_refused() {
    auto begun = begin_dictation_start(*state, send);
    EXPECT_TRUE(std::holds_alternative<ipc::Answer>(begun));
    return std::holds_alternative<ipc::Answer>(begun) ? std::get<ipc::Answer>(begun) : ipc::Answer(std::string());
  }
  static std::string error_text(const ipc::Answer& a) {
    return a.ok() ? "ok: " + a.value() : store::serialize_ipc_error(a.error());
  }
  SendUiStart send = [this] {
    ++starts;
    return engine_open;
  };
  int starts = 0;
  bool engine_open = true;
};

TEST_F(DictationStartTest, TwoCallsShareTheStartedTake) {
  Receiver a = begin();
  Receiver b = begin();
  EXPECT_EQ(starts, 2);
  handle(started(41));
  EXPECT_EQ(await_dictation_start(a, clock).value(), R"({"captureId":41})");
  EXPECT_EQ(await_dictation_start(b, clock).value(), R"({"captureId":41})");

  // While it records, a third call is refused without reaching the engine.
  EXPECT_EQ(error_text(begin_refused()), R"({"code":"busy","message":"a take is already recording"})");
  EXPECT_EQ(starts, 2);
}

TEST_F(DictationStartTest, AMicrophoneFailureKeepsItsEngineCode) {
  Receiver a = begin();
  ql::engine::event::CaptureFailed failed;
  failed.code = ql::engine::EngineErrorCode::MicPermissionDenied;
  failed.source = ql::engine::CaptureSource::Ui;
  handle(failed);
  EXPECT_EQ(error_text(await_dictation_start(a, clock)),
            R"({"code":"mic_unavailable","message":"engine error","details":{"engineCode":"mic_permission_denied"}})");
}

TEST_F(DictationStartTest, AClosedEngineChannelAnswersBusy) {
  engine_open = false;
  EXPECT_EQ(error_text(begin_refused()),
            R"({"code":"busy","message":"engine error","details":{"engineCode":"busy"}})");
}

TEST_F(DictationStartTest, SilenceAnswersInternalAfterTenSeconds) {
  Receiver a = begin();
  auto answer = std::async(std::launch::async, [&] { return await_dictation_start(a, clock); });
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.advance(kStartWait - std::chrono::milliseconds(1));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "not before 10 s";
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(error_text(answer.get()), R"({"code":"internal","message":"the microphone did not start in time"})");
}

TEST_F(DictationStartTest, AWaiterDroppedUnansweredDoesNotWaitOut) {
  Receiver a = begin();
  state->runtime.with([](app::RuntimeState& r) { r.start_waiters.clear(); });
  EXPECT_EQ(error_text(await_dictation_start(a, clock)),
            R"({"code":"internal","message":"the microphone did not start in time"})");
}

}  // namespace
}  // namespace quillora::commands
