/*
 * Links the program to a test over a Unix socket that carries one JSON object per line. A detached
 * thread reads calls, posts them to the shell and lets the responder write the answer, while
 * tap_event writes copies of events from whichever thread sends them. Both directions share one
 * descriptor, and a mutex keeps written lines whole. Without QL_TEST_SEAMS the same two functions
 * exist as stubs, so callers need no condition of their own.
 */
#include "ipc/test_page_tap.h"

#if QL_TEST_SEAMS

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace quillora::ipc {

class PageTap {
 public:
  // The tap owns the descriptor from here on and closes it in its destructor.
  explicit PageTap(int fd) : fd_(fd) {}
  ~PageTap() { ::close(fd_); }

  void write_line(std::string line) {
    line += '\n';
    // Held for the whole line: send may take just part of it, and another thread's line must not
    // land in between.
    std::lock_guard lock(write_mutex_);
    size_t done = 0;
    while (done < line.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error result; otherwise SIGPIPE would end the
      // process.
      const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the test went away: later lines are dropped too
      done += static_cast<size_t>(n);
    }
  }

  // One line at a time until the test closes its end.
  void read_calls(shell::Shell& shell, CommandDispatch& dispatch) {
    // A read can end inside a line or hold several, so the unfinished rest waits here for the next
    // read.
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        call(shell, dispatch, pending.substr(0, end));
      }
    }
  }

 private:
  void call(shell::Shell& shell, CommandDispatch& dispatch, const std::string& line) {
    // With exceptions off, bad JSON gives a discarded value that is no object; such a line is
    // dropped without an answer.
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id") || !request.contains("cmd") || !request["cmd"].is_string() ||
        !request.contains("window") || !request["window"].is_string()) {
      return;
    }
    // The id is kept as JSON and written back unchanged, so a number and a string both work.
    const nlohmann::json id = request["id"];
    shell::CommandCall c;
    c.name = request["cmd"].get<std::string>();
    c.window = request["window"].get<std::string>();
    c.args = request.contains("args") ? request["args"] : nlohmann::json::object();
    // The responder keeps a plain this pointer, so the tap must outlive a late answer; g_tap still
    // holds it once the reader thread has returned.
    c.responder = shell::Responder([this, id](bool ok, std::string json_text) {
      write_line("{\"id\":" + id.dump() + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":" + json_text + "}");
    });
    shell.post([&dispatch, c = std::move(c)]() mutable {
      if (!dispatch.invoke_handler(c)) c.responder.reject(shell::command_not_found(c.name));
    });
  }

  int fd_;
  std::mutex write_mutex_;
};

namespace {

std::mutex g_tap_mutex;
std::shared_ptr<PageTap> g_tap;

}  // namespace

std::shared_ptr<PageTap> connect_page_tap_from_environment(shell::Shell& shell, CommandDispatch& dispatch) {
  const char* path = std::getenv("QUILLORA_TEST_PAGE_TAP");
  if (!path || !*path) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero too, hence >= and not >.
  if (std::strlen(path) >= sizeof address.sun_path) return nullptr;
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto tap = std::make_shared<PageTap>(fd);
  {
    // Published before the reader starts, so events caused by the very first call are copied as
    // well.
    std::lock_guard lock(g_tap_mutex);
    g_tap = tap;
  }
  // Ends with the process, like the program's other workers.
  std::thread([tap, &shell, &dispatch] {
    ::pthread_setname_np(::pthread_self(), "ql-page-tap");
    tap->read_calls(shell, dispatch);
  }).detach();
  return tap;
}

void tap_event(std::string_view label, std::string_view name, std::string_view payload_json) {
  std::shared_ptr<PageTap> tap;
  {
    // Just the pointer is copied under this lock; the socket write happens outside, where a slow
    // test does not hold up g_tap_mutex.
    std::lock_guard lock(g_tap_mutex);
    tap = g_tap;
  }
  if (!tap) return;
  nlohmann::json head = {{"event", name}, {"window", label}};
  std::string line = head.dump();
  // The closing brace is cut off and the payload spliced in as text, so the test sees its bytes
  // and member order as sent: {"event":"navigate","window":"main" is followed by
  // ,"payload":{"page":"home"}}.
  line.pop_back();
  line += ",\"payload\":" + std::string(payload_json) + "}";
  tap->write_line(std::move(line));
}

}  // namespace quillora::ipc

#else

namespace quillora::ipc {

class PageTap {};

std::shared_ptr<PageTap> connect_page_tap_from_environment(shell::Shell&, CommandDispatch&) { return nullptr; }
void tap_event(std::string_view, std::string_view, std::string_view) {}

}  // namespace quillora::ipc

#endif
