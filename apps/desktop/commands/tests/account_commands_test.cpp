// The account commands over a real account state with a scripted worker on
// the request queue and a fake clock.

#include <gtest/gtest.h>

#include <thread>

#include "commands/account_commands.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace quillora::commands {
namespace {

using namespace std::chrono_literals;
using account::AccountRequest;
using account::AccountView;

// Runs the account commands over a real account state, with a thread that a test starts on demand
// draining the request queue. A refresh or sign-out travels through state->requests to that thread
// and its view comes back on the request's reply; json() turns the command's answer into something
// a test can index. The held view in state->view and the worker's reply_view are set separately,
// so signedIn tells which of them an answer came from. The worker reads reply_view without a lock,
// so tests write it only before the thread starts or while no request is in flight.
class AccountCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set_unix_ms(1'767'225'600'000);
    state->clock = &clock;
    state->configured = true;
    // The state gets the sending end and the fixture keeps the receiving one, so requests stay
    // queued until start_worker begins to read them.
    auto [tx, rx] = ql::rt::unbounded<AccountRequest>();
    state->requests = tx;
    requests = std::move(rx);
  }
  void TearDown() override {
    // Closing comes before the join: the worker leaves its loop only when recv gives none, so
    // joining first would wait forever.
    account::session::close_requests(*state);
    if (worker.joinable()) worker.join();
  }
  // A worker that answers each refresh or sign-out with reply_view.
  void start_worker() {
    worker = std::thread([this] {
      for (;;) {
        std::optional<AccountRequest> r = requests.recv();
        if (!r) return;
        // Counted before the reply goes out, so a test that has its answer already sees the
        // request in asked.
        ++asked;
        if (auto* refresh = std::get_if<account::RefreshRequest>(&*r)) {
          // A refresh may carry no reply; it is then counted and nothing is sent.
          if (refresh->reply) refresh->reply->send(reply_view);
        } else if (auto* out = std::get_if<account::SignOutRequest>(&*r)) {
          // A sign-out gets a default view whatever reply_view holds, which is why signedIn turns
          // false after it.
          out->reply.send(AccountView{});
        }
      }
    });
  }
  // Errors are parsed like views, so a test reads "code" and "message" the same way as "signedIn".
  static nlohmann::json json(const ipc::Answer& a) {
    if (!a.ok()) return nlohmann::json::parse(store::serialize_ipc_error(a.error()));
    return nlohmann::json::parse(a.value());
  }
  void set_view(AccountView v) {
    std::lock_guard g(state->view_mutex);
    state->view = std::move(v);
  }
  static AccountView signed_in(bool stale) {
    AccountView v;
    v.rev = 3;
    v.available = true;
    v.signed_in = true;
    v.user = account::ViewUser{"ann@example.com", "A", true};
    v.stale = stale;
    return v;
  }

  ql::rt::FakeClock clock;
  std::shared_ptr<account::AccountState> state = std::make_shared<account::AccountState>();
  ql::rt::Receiver<AccountRequest> requests;
  std::thread worker;
  std::atomic<int> asked{0};
  AccountView reply_view;
};

// The calls come at 0, 9 and 10 s. The one at 9 s is answered from the held view, which nothing
// here has set, so signedIn is false and asked stays at 1. The one at 10 s reaches the worker
// again, so the refused call did not restart the wait.
TEST_F(AccountCommandsTest, ASecondRefreshWithinTenSecondsNeverReachesTheWorker) {
  reply_view = signed_in(false);
  start_worker();
  EXPECT_EQ(json(account_refresh_blocking(*state))["signedIn"], true);
  clock.advance(9s);
  EXPECT_EQ(json(account_refresh_blocking(*state))["signedIn"], false) << "the held view, not the worker's";
  EXPECT_EQ(asked.load(), 1);
  clock.advance(1s);
  EXPECT_EQ(json(account_refresh_blocking(*state))["signedIn"], true);
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(AccountCommandsTest, AnUnreachableServiceIsAnErrorOnlyWhenSignedIn) {
  reply_view = AccountView{};
  reply_view.stale = true;
  start_worker();
  const nlohmann::json out = json(account_refresh_blocking(*state));
  EXPECT_EQ(out["signedIn"], false);
  EXPECT_EQ(out["stale"], true);

  // Ten seconds let the next refresh past the limit. The held view is set as well, since
  // account_get below reads that one and not the worker's reply.
  clock.advance(10s);
  reply_view = signed_in(true);
  set_view(signed_in(true));
  const nlohmann::json offline = json(account_refresh_blocking(*state));
  EXPECT_EQ(offline["code"], "network_offline");
  EXPECT_EQ(offline["message"], "the account service could not be reached");
  const nlohmann::json got = json(account_get(*state));
  EXPECT_EQ(got["stale"], true);
  EXPECT_EQ(got["user"]["email"], "ann@example.com");
}

TEST_F(AccountCommandsTest, CancelChecksTheFlowIdLength) {
  for (size_t n : {size_t{0}, size_t{65}}) {
    const nlohmann::json r = json(account_sign_in_cancel(*state, std::string(n, 'a')));
    EXPECT_EQ(r["code"], "invalid_argument") << n;
    EXPECT_EQ(r["message"], "not a sign-in flow id");
    EXPECT_EQ(r["details"], (nlohmann::json{{"field", "flowId"}}));
  }
  EXPECT_TRUE(json(account_sign_in_cancel(*state, std::string(36, 'a'))).is_null()) << "no such flow: no error";

  // The test shares the flag with the pending flow, so it can see whether a cancel reached it: id
  // "a…" leaves it false, the matching "b…" sets it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard g(state->flow_mutex);
    state->pending_flow = account::SignInFlow{};
    state->pending_flow->flow_id = std::string(36, 'b');
    state->pending_flow->cancel = cancel;
  }
  EXPECT_TRUE(json(account_sign_in_cancel(*state, std::string(36, 'a'))).is_null());
  EXPECT_FALSE(cancel->load());
  EXPECT_TRUE(json(account_sign_in_cancel(*state, std::string(36, 'b'))).is_null());
  EXPECT_TRUE(cancel->load());
}

TEST_F(AccountCommandsTest, SignOutWithTheWorkerGoneAnswersTheViewUnchanged) {
  set_view(signed_in(false));
  account::session::close_requests(*state);
  // With the queue closed and its receiver replaced nobody can answer, so the command has to
  // return by itself with the held view, still at revision 3.
  requests = ql::rt::Receiver<AccountRequest>();
  const nlohmann::json out = json(account_sign_out_blocking(*state));
  EXPECT_EQ(out["signedIn"], true);
  EXPECT_EQ(out["rev"], 3);
}

TEST_F(AccountCommandsTest, SignOutAnswersTheWorkersView) {
  set_view(signed_in(false));
  start_worker();
  EXPECT_EQ(json(account_sign_out_blocking(*state))["signedIn"], false);
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace quillora::commands
