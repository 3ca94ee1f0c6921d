/*
 * Turns the byte stream on standard input into requests, answering the light ones on the main
 * thread and passing model and audio work to a decode worker. LineAssembler cuts the bytes into
 * lines, RequestHandler parses a line and writes an event or posts a message, and service_main
 * wires both to the worker thread. The two threads meet in the EventWriter, the ServiceState and
 * the message queue. Take bookkeeping must be entered in ServiceState before the matching message
 * is posted, so that the worker and a later cancel both find it.
 */
#include "service/service_main.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "protocol/wire_codec.h"
#include "runtime/thread_name.h"
#include "service/decode_worker.h"

namespace ql::local {

// A chunk may hold part of a line or several lines, so state carries over between calls. For
// "ab\ncd" the callback gets "ab" at once, while "cd" stays in line_ until a later chunk brings
// its line feed or finish() is called.
void LineAssembler::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const bool ends_line = nl != std::string_view::npos;
    const std::string_view piece = bytes.substr(0, ends_line ? nl : bytes.size());
    bytes.remove_prefix(ends_line ? nl + 1 : bytes.size());
    if (skipping_) {
      if (ends_line) {
        skipping_ = false;
        on_overlong_();
      }
      continue;
    }
    // The limit counts the text without its line feed, so a line of exactly kMaxRequestLineBytes
    // passes. Checking before the append keeps line_ from growing past the limit, however long the
    // input line is.
    if (line_.size() + piece.size() > kMaxRequestLineBytes) {
      line_.clear();
      has_partial_ = false;
      // With the line feed already in this piece the line is over and is reported now. Otherwise
      // skipping_ holds the report back until the line feed or the end of input.
      if (ends_line) on_overlong_();
      else skipping_ = true;
      continue;
    }
    line_.append(piece);
    has_partial_ = true;
    if (ends_line) {
      // The text is moved out and the state reset before the callback runs, so the assembler is
      // ready for the next line even if the callback throws. A moved-from string has unspecified
      // contents, hence the clear().
      std::string line = std::move(line_);
      line_.clear();
      has_partial_ = false;
      on_line_(line);
    }
  }
}

void LineAssembler::finish() {
  if (skipping_) {
    skipping_ = false;
    on_overlong_();
  } else if (has_partial_) {
    std::string line = std::move(line_);
    line_.clear();
    has_partial_ = false;
    on_line_(line);
  }
}

void RequestHandler::protocol_error() {
  writer_.emit_event(ErrorEvent{std::nullopt, std::nullopt, LocalError::Protocol});
}

namespace {

// stat follows symbolic links, so a link to a regular file passes, while a directory, a pipe or a
// relative path is refused. Read permission is not tested here.
bool is_usable_model_path(const std::string& path) {
  // An embedded NUL would make the system see a shorter path: another file.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool RequestHandler::handle_line(std::string_view line) {
  std::optional<Request> request = parse_request(line);
  if (!request) {
    protocol_error();
    return true;
  }
  bool keep_going = true;
  // A return inside a branch leaves just this lambda, so a refused request still yields keep_going
  // == true and the service reads on.
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, HelloRequest>) {
          // The version is checked first: on a mismatch neither the log level nor the parent watch
          // is touched, and no ready event is sent.
          if (r.proto != kProtocolVersion) {
            writer_.emit_event(ErrorEvent{r.id, std::nullopt, LocalError::Protocol});
            return;
          }
          writer_.set_log_level(r.log_level);
          if (r.parent_pid != 0 && hooks_.watch_parent) hooks_.watch_parent(r.parent_pid);
          writer_.emit_event(ReadyEvent{r.id});
        } else if constexpr (std::is_same_v<T, LoadRequest>) {
          auto fail = [&](LocalError e) { writer_.emit_event(ErrorEvent{r.id, std::nullopt, e}); };
          if (r.runtime != kRuntimeId) return fail(LocalError::RuntimeMissing);
          if (r.device == LoadDevice::Gpu) return fail(LocalError::GpuFailed);
          if (r.files.size() != 1 || r.files[0].file_id != tier_model_file(r.tier)) return fail(LocalError::Protocol);
          std::optional<std::string> lid;
          // These two tiers need a language identification model as well. The first LidV1 entry in
          // aux wins; for the other tiers aux is ignored and lid stays unset.
          if (r.tier == LocalTier::Standard || r.tier == LocalTier::Pro) {
            for (const auto& f : r.aux)
              if (f.file_id == ModelFileId::LidV1) {
                lid = f.path;
                break;
              }
            if (!lid) return fail(LocalError::ModelMissing);
          }
          if (!is_usable_model_path(r.files[0].path)) return fail(LocalError::ModelMissing);
          if (lid && !is_usable_model_path(*lid)) return fail(LocalError::ModelMissing);
          // Clamps to 1..64: a request for 0 gives 1, 8 stays 8, and 200 gives 64.
          const uint32_t threads = r.threads == 0 ? 1 : std::min<uint32_t>(r.threads, 64);
          post(LoadMessage{r.id, r.tier, r.files[0].path, lid, threads});
        } else if constexpr (std::is_same_v<T, UnloadRequest>) {
          post(UnloadMessage{r.id, r.tier});
        } else if constexpr (std::is_same_v<T, TranscribeFileRequest>) {
          // Queued before posting, because the worker may pick the message up at once. If
          // begin_take ran first it would find no entry to remove, and the one added afterwards
          // would be left behind.
          state_.queue_take(r.take_id);
          post(TranscribeFileMessage{r.id, r.take_id, r.tier, r.path, r.lang});
        } else if constexpr (std::is_same_v<T, StreamBeginRequest>) {
          state_.add_active_stream(r.take_id);
          state_.queue_take(r.take_id);
          post(StreamBeginMessage{r.id, r.take_id, r.tier, r.lang});
        } else if constexpr (std::is_same_v<T, AudioRequest>) {
          post(AudioMessage{r.take_id, r.seq, std::move(r.samples)});
        } else if constexpr (std::is_same_v<T, StreamEndRequest>) {
          post(StreamEndMessage{r.take_id});
        } else if constexpr (std::is_same_v<T, CancelRequest>) {
          // An active stream needs both steps: cancel_take raises the flag or records a pending
          // cancel, and the message reaches the worker in queue order. A stream that has just
          // ended has nothing left to stop. Other ids may be file takes, and cancel_take ignores
          // those neither running nor queued.
          switch (state_.classify_cancel(r.take_id)) {
            case ServiceState::CancelTarget::ActiveStream:
              state_.cancel_take(r.take_id);
              post(CancelMessage{r.take_id});
              break;
            case ServiceState::CancelTarget::LastStream:
              break;
            case ServiceState::CancelTarget::Other:
              state_.cancel_take(r.take_id);
              break;
          }
        } else if constexpr (std::is_same_v<T, HealthRequest>) {
          auto loaded = state_.loaded();
          HealthEvent h{r.id, std::nullopt, std::nullopt, hooks_.rss_mb ? hooks_.rss_mb() : 0};
          if (loaded) {
            h.loaded = loaded->first;
            h.device = loaded->second;
          }
          writer_.emit_event(h);
        } else if constexpr (std::is_same_v<T, PingRequest>) {
          writer_.emit_event(PongEvent{r.id, r.nonce});
        } else if constexpr (std::is_same_v<T, ShutdownRequest>) {
          keep_going = false;
        }
      },
      *request);
  return keep_going;
}

void RequestHandler::out_of_memory() {
  // Building the event can itself fail to allocate. Swallowing that keeps the exception from
  // escaping the catch block in run_input_loop, which calls this.
  try {
    writer_.emit_event(ErrorEvent{std::nullopt, std::nullopt, LocalError::Oom});
  } catch (...) {
  }
}

void run_input_loop(int fd, RequestHandler& handler) {
  bool stop = false;
  // A line whose handling throws (an allocation failure) is answered and the
  // loop goes on with the next one.
  LineAssembler lines(
      [&](std::string_view line) {
        // One chunk can carry more lines after a shutdown request, and feed() still delivers them;
        // they are dropped here.
        if (stop) return;
        try {
          stop = !handler.handle_line(line);
        } catch (...) {
          handler.out_of_memory();
        }
      },
      [&] { if (!stop) handler.protocol_error(); });
  char buffer[8192];
  while (!stop) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read failure drops a half-received line, whereas end of input hands it to finish().
      return;
    }
    if (n == 0) {
      lines.finish();
      return;
    }
    lines.feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

bool watch_parent_process(uint32_t pid, std::function<void()> on_parent_gone) {
  const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (pidfd < 0) {
    if (errno != ENOSYS) return false;  // ended or not ours to see: no watch
    // Signal 0 delivers nothing and just tests for the process. A failure other than ESRCH, such
    // as missing permission, still means that it exists.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    // Old kernels: poll for the process every half second.
    try {
      std::thread([pid, on_parent_gone] {
        ql::rt::set_current_thread_name("ql-local-parent");
        for (;;) {
          ::usleep(500'000);
          if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return on_parent_gone();
        }
      }).detach();
    } catch (...) {
    }
    return true;
  }
  try {
    // The detached thread outlives this call, so it holds copies and takes over closing the
    // descriptor. A pidfd becomes readable when its process ends, and it keeps naming that process
    // even if the number is reused.
    std::thread([fd = static_cast<int>(pidfd), on_parent_gone] {
      ql::rt::set_current_thread_name("ql-local-parent");
      pollfd p{fd, POLLIN, 0};
      for (;;) {
        const int r = ::poll(&p, 1, -1);
        if (r > 0) {
          ::close(fd);
          return on_parent_gone();
        }
        if (r < 0 && errno != EINTR) break;  // the watch ends, the service goes on
      }
      ::close(fd);
    }).detach();
  } catch (...) {
    ::close(static_cast<int>(pidfd));
  }
  return true;
}

// The second field of statm is the resident size in pages: 25600 pages of 4096 bytes give 100. The
// result is rounded down, and 0 stands for a failed read or parse.
uint64_t resident_set_mb() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

int service_main(std::shared_ptr<Engine> engine) {
  ::signal(SIGPIPE, SIG_IGN);
  // An exception that escapes a thread ends the process with status 1, without abort() and without
  // running static destructors while other threads are still working.
  std::set_terminate([] { std::_Exit(1); });
  // The records every thread shares; each thread holds its own reference, so
  // none of them depends on this frame.
  std::shared_ptr<EventWriter> writer = EventWriter::for_stdout();
  auto state = std::make_shared<ServiceState>();
  auto [tx, rx] = ql::rt::unbounded<WorkerMessage>();
  try {
    std::thread([rx = std::move(rx), writer, state, engine]() mutable {
      ql::rt::set_current_thread_name("ql-local-decode");
      run_decode_worker(std::move(rx), std::move(writer), std::move(state), std::move(engine));
    }).detach();
  } catch (...) {
    return 0;
  }
  // Both lambdas hold the writer by value, because the callback runs on a detached watching
  // thread.
  MainLoopHooks hooks{[writer](uint32_t pid) { return watch_parent_process(pid, [writer] { writer->end_process(0); }); },
                      resident_set_mb};
  RequestHandler handler(*writer, *state, std::move(tx), std::move(hooks));
  run_input_loop(STDIN_FILENO, handler);
  handler.close_queue();
  // The worker is not waited for: work in progress ends with the process.
  writer->end_process(0);
  return 0;
}

}  // namespace ql::local
