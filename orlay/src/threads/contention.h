// How many processors other work leaves free right now.
#pragma once

#include <cstdint>
#include <string_view>

namespace orlay {

// The runnable tasks of the whole system in a /proc/loadavg line (the number
// before the slash in its fourth field, the calling thread included); -1 when
// the line does not hold one.
int32_t parse_runnable_tasks(std::string_view loadavg_line);

// Processors among `cpus` not taken by other runnable tasks when `runnable`
// tasks, the caller among them, are runnable: 0 when the others fill every
// processor; -1 when `runnable` is unknown (below 1).
int32_t free_processors(int32_t cpus, int32_t runnable);

// The same for this system now: /proc/loadavg against the CPU count; -1 when
// it cannot be read.
int32_t free_processors_now();

}  // namespace orlay
