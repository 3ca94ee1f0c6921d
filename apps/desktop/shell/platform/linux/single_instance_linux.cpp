/*
 * Decides by a file lock whether this process is the first instance, and passes a one-line request
 * between instances over a Unix socket. The lock is taken before the socket path is touched, so
 * only its holder removes or binds that path. The winner moves lock, listener and wake descriptor
 * into a guard whose thread serves requests until the guard is destroyed. The loser connects as a
 * client, retrying while the winner is still between locking and listening.
 */
#include "shell/platform/linux/single_instance_linux.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/thread_name.h"
#include "runtime/unique_fd.h"

namespace quillora::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAnswer = "ok\n";
// Given to poll before each byte, so it bounds the gap between bytes and not the whole line.
constexpr int kIoTimeoutMs = 2000;
constexpr auto kConnectPatience = std::chrono::seconds(2);
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The comparison leaves room for the terminating zero: with Linux's 108-byte sun_path, a path of
// 107 characters fits and one of 108 is refused.
bool make_address(const fs::path& path, sockaddr_un& addr) {
  std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Reads until a line feed, the peer closes, or the time-out passes.
std::string read_line(int fd, size_t limit) {
  std::string line;
  while (line.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) break;
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  // May lack the line feed after a time-out, a closed peer or a reached limit; callers compare
  // with the full expected line, so a partial one is refused.
  return line;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone away an error return; without it SIGPIPE would end
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

class LinuxInstanceGuard final : public InstanceGuard {
 public:
  LinuxInstanceGuard(ql::rt::UniqueFd lock, ql::rt::UniqueFd listener, ql::rt::UniqueFd wake, fs::path socket_path,
                     std::function<void()> on_show)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        socket_path_(std::move(socket_path)),
        on_show_(std::move(on_show)) {
    // Started in the constructor's body, when the descriptors and the callback that serve() uses
    // are already in place.
    thread_ = ql::rt::spawn_named("ql-instance", [this](std::stop_token st) { serve(st); });
  }

  // The poll in serve() has no time-out, so the stop request alone would not wake it; the eventfd
  // write does. The join comes before the unlink, and the lock member is released only after this
  // body ends.
  ~LinuxInstanceGuard() override {
    thread_.request_stop();
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    // Still holding the lock, so the socket is ours to remove.
    ::unlink(socket_path_.c_str());
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a waiting connection cannot delay the shutdown.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ql::rt::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid() || !same_user(peer.get())) continue;
      if (read_line(peer.get(), 64) != kShowRequest) continue;
      // Runs before the answer is sent, so a second instance that reads "ok" knows the callback
      // has returned. Further requests wait in the listen backlog meanwhile.
      if (on_show_) on_show_();
      write_all(peer.get(), kShowAnswer);
    }
  }

  ql::rt::UniqueFd lock_;
  ql::rt::UniqueFd listener_;
  ql::rt::UniqueFd wake_;
  fs::path socket_path_;
  std::function<void()> on_show_;
  std::jthread thread_;
};

// Connects and asks the first instance to show itself.
bool ask_first_instance(const fs::path& socket_path, const ql::rt::Clock& clock) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return false;
  auto deadline = clock.now() + kConnectPatience;
  for (;;) {
    // A fresh socket for each attempt, since POSIX leaves a socket's state unspecified after a
    // failed connect.
    ql::rt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!same_user(fd.get())) return false;
      if (!write_all(fd.get(), kShowRequest)) return false;
      return read_line(fd.get(), 16) == kShowAnswer;
    }
    // The first instance may hold the lock but not listen yet.
    if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) return false;
    // Checked after an attempt, so at least one connect is made; at 50 ms apart, the 2 s allow
    // about 40 retries.
    if (clock.now() >= deadline) return false;
    clock.sleep_for(kConnectRetry);
  }
}

}  // namespace

std::optional<fs::path> instance_runtime_folder(std::string_view identifier) {
  // A relative value is ignored and leads to the /tmp folder, as does a path that is not a
  // directory.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    std::error_code ec;
    if (fs::is_directory(runtime, ec)) return fs::path(runtime);
  }
  // A private folder of our own in /tmp: it must be a real folder owned by
  // this user and closed to everybody else.
  fs::path folder = fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
  // An existing folder is accepted here and judged below. lstat does not follow a symbolic link,
  // so a link fails the directory test; mode 0750 fails too, because 0750 & 077 is 050.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return std::nullopt;
  return folder;
}

InstanceClaim claim_single_instance(std::string_view identifier, std::function<void()> on_second_launch,
                                    const ql::rt::Clock& clock, std::optional<fs::path> folder) {
  if (!folder) folder = instance_runtime_folder(identifier);
  if (!folder) return InstanceError{"no private runtime folder for the instance lock"};
  fs::path lock_path = *folder / (std::string(identifier) + ".lock");
  fs::path socket_path = *folder / (std::string(identifier) + ".sock");

  // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
  // flock on after this process ends.
  ql::rt::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return InstanceError{errno_text("cannot open the instance lock")};
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return InstanceError{errno_text("cannot take the instance lock")};
    // EWOULDBLOCK means another open descriptor holds the lock. The result carries whether that
    // instance answered the request.
    return SecondInstance{ask_first_instance(socket_path, clock)};
  }

  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return InstanceError{"the instance socket path is too long"};
  ::unlink(socket_path.c_str());  // left by an instance that ended abruptly
  ql::rt::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return InstanceError{errno_text("cannot create the instance socket")};
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return InstanceError{errno_text("cannot bind the instance socket")};
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.get(), 8) != 0) return InstanceError{errno_text("cannot listen on the instance socket")};
  ql::rt::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return InstanceError{errno_text("cannot create an eventfd")};
  return std::unique_ptr<InstanceGuard>(new LinuxInstanceGuard(
      std::move(lock), std::move(listener), std::move(wake), socket_path, std::move(on_second_launch)));
}

}  // namespace quillora::shell
