#pragma once
// Named threads. Every worker thread of the programs is named "ql-<role>".
// Linux keeps at most 15 bytes of a thread name: longer names are cut to
// their first 15 bytes for the system, and the full name is kept for logs.

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ql::rt {

// The name the system is given for a full thread name.
std::string system_thread_name(std::string_view full);

// Names the calling thread (system name and the full name for logs).
void set_current_thread_name(std::string_view full);

// The full name given to the calling thread, or "" when it has none.
const std::string& current_thread_name();

// Starts a jthread that names itself before running fn(stop_token, args...).
template <class F, class... Args>
std::jthread spawn_named(std::string name, F&& fn, Args&&... args) {
  return std::jthread(
      [name = std::move(name), fn = std::forward<F>(fn)](std::stop_token st, auto&&... a) mutable {
        set_current_thread_name(name);
        if constexpr (std::is_invocable_v<F, std::stop_token, decltype(a)...>) {
          fn(std::move(st), std::forward<decltype(a)>(a)...);
        } else {
          fn(std::forward<decltype(a)>(a)...);
        }
      },
      std::forward<Args>(args)...);
}

}  // namespace ql::rt
