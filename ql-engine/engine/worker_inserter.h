#pragma once
// Insertion through the insert worker of insert/: its starter for engine
// start, the worker opening its windowing system with the given opener on
// its own thread. The Linux program opens X11 (linux_platform.h); tests open
// fakes.

#include <memory>

#include "engine/insert_starter.h"
#include "insert/insert_worker.h"

namespace ql::engine {

std::shared_ptr<InsertStarter> make_worker_insert_starter(insert::PlatformOpener open,
                                                          insert::WorkerOptions options = {});

}  // namespace ql::engine
