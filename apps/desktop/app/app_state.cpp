/*
 * Helper threads are started, tracked and joined here: each raises its done flag as its last step,
 * spawn reaps the flagged ones, and the destructor waits for the rest.
 */
#include "app/app_state.h"

#include <system_error>

#include "runtime/thread_name.h"

namespace quillora::app {

App::App(shell::Shell& shell, const ql::rt::Clock& clock) : shell_(shell), clock_(clock) {}

App::~App() {
  // Swapped out so the joins run without the lock; a body still running may call spawn, which
  // takes it.
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

bool App::spawn(std::string name, std::function<void()> body) {
  // The exchange clears the flag, so one request fails one spawn.
  if (fail_next_spawn_.exchange(false)) return false;
  std::lock_guard lock(workers_mutex_);
  // Finished threads are joined here so their resources do not pile up.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([name = std::move(name), body = std::move(body), done] {
      ql::rt::set_current_thread_name(name);
      body();
      done->store(true);
    });
    workers_.push_back({std::move(thread), done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void App::log(std::string_view cat, std::string_view msg, nlohmann::json data) const {
  if (auto s = state()) log::log_event(s->log, cat, msg, std::move(data), clock_);
}

}  // namespace quillora::app
