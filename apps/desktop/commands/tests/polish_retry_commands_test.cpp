// takes_polish_retry over the real takes store and the real polish-retry queue.

#include "commands/polish_retry_commands.h"
#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

using pipeline::test::PipelineFixture;
using store::PolishState;
using store::TakeStatus;

// Holds both ends of the retry queue: the command sends through ports.jobs and the test reads from
// queue. No worker takes jobs here, so a queued job stays until next() fetches it.
class PolishRetryTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    auto [tx, rx] = polish::make_polish_retry_queue();
    ports.configured = true;
    ports.jobs = tx;
    ports.events = events;
    queue = std::move(rx);
    // A fixed mode in the settings lets a test tell that a new polish record took its mode from
    // there.
    set_settings([](store::Settings& s) { s.polish.mode = store::PolishMode::Formal; });
  }
  // Returns a reference to the stored record so that a test can fill in more fields. Use it before
  // the next add, since a further push_back may move the records.
  store::TakeRecord& add(const std::string& id, TakeStatus status, std::optional<std::string> text) {
    store::TakeRecord t;
    t.id = id;
    t.created_at = "2026-01-01T00:00:00.000Z";
    t.status = status;
    t.text = std::move(text);
    t.language = store::DictationLanguage::of("hu");
    // The explicit reference return type matters: without it the lambda would return a copy, and
    // edits made by the caller would never reach the store.
    return state->takes.with([&](store::TakesStore& s) -> store::TakeRecord& {
      s.takes.push_back(std::move(t));
      return s.takes.back();
    });
  }
  // Folds success and refusal into one JSON value: either the answer itself, or the serialized
  // error with its code and message.
  nlohmann::json retry(const std::string& id) {
    ipc::Answer a = takes_polish_retry(app, ports, id);
    if (!a.ok()) return nlohmann::json::parse(store::serialize_ipc_error(a.error()));
    return nlohmann::json::parse(a.value());
  }
  // Does not wait: when try_recv has no job to give, the result is nullopt, which the tests read
  // as nothing queued.
  std::optional<polish::PolishRetryJob> next() {
    auto got = queue.try_recv();
    if (!got.ok()) return std::nullopt;
    return std::move(*got.value);
  }
  // Gives a copy of the record as it is now, or a default record when the id is unknown, so a
  // wrong id shows up as empty fields.
  store::TakeRecord take(const std::string& id) {
    for (auto& t : takes())
      if (t.id == id) return t;
    return {};
  }
  PolishRetryPorts ports;
  polish::PolishRetryReceiver queue;
};

TEST_F(PolishRetryTest, AFirstPolishKeepsTheTextAsOriginalAndQueuesIt) {
  add("a", TakeStatus::Done, "hello there");
  // The take has no polish record yet, so counting starts at 1.
  EXPECT_EQ(retry("a"), (nlohmann::json{{"attemptNo", 1}}));
  const store::TakeRecord t = take("a");
  EXPECT_EQ(t.original_text, "hello there");
  ASSERT_TRUE(t.polish);
  EXPECT_EQ(t.polish->state, PolishState::Pending);
  EXPECT_EQ(t.polish->mode, store::PolishMode::Formal) << "the current setting";
  EXPECT_TRUE(takes_file().is_object());
  auto job = next();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->text, "hello there");
  EXPECT_EQ(job->language, "hu");
  EXPECT_EQ(events->take(), (std::vector<std::string>{"takes:updated"}));
}

TEST_F(PolishRetryTest, ARepeatPolishesTheOriginalTextAgain) {
  store::TakeRecord& t = add("a", TakeStatus::Done, "Polished text.");
  t.original_text = "raw text";
  // The earlier record already stands at attempt 2, so the retry must answer 3 and not start again
  // at 1.
  t.polish = store::PolishRecord{PolishState::Skipped, store::PolishMode::Prompt, {}, {}, 2, true};
  EXPECT_EQ(retry("a"), (nlohmann::json{{"attemptNo", 3}}));
  auto job = next();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->text, "raw text");
  EXPECT_TRUE(job->polish.single_line);
  // The retry reads from original_text and leaves both texts alone. Were the shown text sent
  // instead, each repeat would polish an already polished result.
  EXPECT_EQ(take("a").original_text, "raw text");
  EXPECT_EQ(take("a").text, "Polished text.");
}

TEST_F(PolishRetryTest, Refusals) {
  add("busy", TakeStatus::Transcribing, "x");
  // A default polish record counts as pending, so this take is refused like a busy one although
  // its status is Done.
  add("pending", TakeStatus::Done, "x").polish = store::PolishRecord{};
  add("empty", TakeStatus::Recorded, std::nullopt);
  struct Case {
    std::string id, code, message;
  };
  for (const Case& c : std::vector<Case>{{"nobody", "not_found", "unknown take"},
                                         {"busy", "take_active", "the take is being processed"},
                                         {"pending", "take_active", "the take is being processed"},
                                         {"empty", "not_found", "no text for this take"}}) {
    const nlohmann::json r = retry(c.id);
    EXPECT_EQ(r["code"], c.code) << c.id;
    EXPECT_EQ(r["message"], c.message) << c.id;
  }
  // One check after the loop covers all four refusals: none of them may leave a job behind.
  EXPECT_FALSE(next());
  ports.configured = false;
  // The busy take would give take_active by itself, so this message shows that the configuration
  // is checked before the take.
  EXPECT_EQ(retry("busy")["message"], "AI Polish is not configured in this build");
}

TEST_F(PolishRetryTest, AGoneWorkerIsInternalAndTheTakeStaysPending) {
  add("a", TakeStatus::Done, "hello");
  // Assigning an empty receiver drops the old one, so the sender in ports has no other end and the
  // send fails.
  queue = polish::PolishRetryReceiver();
  const nlohmann::json r = retry("a");
  EXPECT_EQ(r["code"], "internal");
  EXPECT_EQ(r["message"], "the polish worker is gone");
  // A failed send does not undo the mark: the take keeps its pending state even though the caller
  // gets an error.
  EXPECT_EQ(take("a").polish->state, PolishState::Pending);
}

}  // namespace
}  // namespace quillora::commands
