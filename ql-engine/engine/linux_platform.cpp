/*
 * Builds the Linux EnginePlatform from X11 and PulseAudio parts and adapts the X11 insert worker
 * to the interfaces engine start expects. The hook backend and foreground source are factories, so
 * nothing is opened until the engine calls them. The starter launches a short-lived thread that
 * brings the worker up and sends one answer; the engine then shares the wrapped worker with its
 * queue thread. Everything here keeps the clock by reference, so it must outlive the platform, the
 * engine and any detached thread.
 */
#include "engine/linux_platform.h"

#include <mutex>

#include "insert/insert_queue.h"
#include "insert/insert_worker.h"
#include "platform/linux/pulse_capture.h"
#include "platform/linux/x11_insert_platform.h"
#include "runtime/thread_name.h"
#include "platform/linux/x11_foreground.h"
#include "platform/linux/x11_hook_backend.h"

namespace ql::engine {

namespace {

// The X11 insert worker behind the engine's worker interface. The worker
// stops once its last holder lets go, so quitting is letting go.
class X11InsertWorker final : public InsertWorker {
 public:
  X11InsertWorker(std::shared_ptr<insert::InsertWorker> worker, const rt::Clock& clock)
      : worker_(std::move(worker)), clock_(clock) {}

  void run_queue(EventsSender events, rt::Receiver<InsertRequest> requests) override {
    // Copies the pointer under the lock and runs the queue outside it, so a long queue run never
    // blocks request_quit or submit_copy. The copy also keeps the worker alive if request_quit
    // comes meanwhile.
    std::shared_ptr<insert::InsertWorker> worker;
    {
      std::lock_guard lock(mutex_);
      worker = worker_;
    }
    if (!worker) return;
    insert::run_insert_queue(std::move(events), std::move(requests), std::move(worker), clock_);
  }

  bool request_quit() override {
    std::lock_guard lock(mutex_);
    worker_.reset();
    // True lets InserterHandle join its thread, which is the "ql-insert-start" one and ends soon
    // after its answer.
    return true;
  }

  bool submit_copy(std::string text, bool clipboard_history,
                   rt::Sender<std::optional<EngineErrorCode>> reply) override {
    std::shared_ptr<insert::InsertWorker> worker;
    {
      std::lock_guard lock(mutex_);
      worker = worker_;
    }
    // After request_quit the job is refused and reply is dropped unanswered.
    if (!worker) return false;
    insert::InsertJob job;
    job.work = insert::CopyJob{std::move(reply), std::move(text), clipboard_history};
    return worker->submit(std::move(job));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<insert::InsertWorker> worker_;
  const rt::Clock& clock_;
};

class X11InsertStarter final : public InsertStarter {
 public:
  X11InsertStarter(std::shared_ptr<hook::InjectionLedger> ledger, const rt::Clock& clock)
      : ledger_(std::move(ledger)), clock_(clock) {}

  // The worker's own start names "ql-insert" and waits for its platform;
  // this thread only hands the answer on.
  std::jthread start(rt::Sender<InsertReady> ready) override {
    try {
      // The ledger is captured by value because the engine may detach this thread after a
      // time-out, and it can then outlive the starter.
      return rt::spawn_named("ql-insert-start", [ledger = ledger_, &clock = clock_, ready = std::move(ready)] {
        insert::WorkerOptions options;
        options.clock = &clock;
        auto started = insert::start_insert_worker(
            [ledger, &clock] { return platform::linux_x11::open_x11_insert_platform(nullptr, ledger, clock); },
            options);
        // If the engine stopped waiting, the send fails and the undelivered wrapper is destroyed,
        // releasing its hold on the worker.
        if (started.worker) {
          (void)ready.try_send(InsertReady{std::make_shared<X11InsertWorker>(std::move(started.worker), clock)});
        } else {
          (void)ready.try_send(InsertReady{started.error});
        }
      });
    } catch (const std::system_error&) {
      // An empty thread tells engine start to go on without insertion.
      return {};
    }
  }

 private:
  std::shared_ptr<hook::InjectionLedger> ledger_;
  const rt::Clock& clock_;
};

}  // namespace

std::shared_ptr<InsertStarter> make_x11_insert_starter(std::shared_ptr<hook::InjectionLedger> ledger,
                                                       const rt::Clock& clock) {
  return std::make_shared<X11InsertStarter>(std::move(ledger), clock);
}

EnginePlatform make_linux_program_platform(const rt::Clock& clock) {
  auto ledger = std::make_shared<hook::InjectionLedger>(clock);
  EnginePlatform p = make_linux_platform(make_x11_insert_starter(ledger, clock), clock);
  // Replaces the ledger-less backend set by make_linux_platform, so that the hook and the insert
  // platform share one ledger.
  p.hook_backend = [&clock, ledger]() -> std::unique_ptr<hook::HookBackend> {
    return std::make_unique<platform::linux_x11::X11HookBackend>(clock, ledger);
  };
  return p;
}

EnginePlatform make_linux_platform(std::shared_ptr<InsertStarter> inserter, const rt::Clock& clock) {
  EnginePlatform p;
  p.hook_backend = [&clock]() -> std::unique_ptr<hook::HookBackend> {
    return std::make_unique<platform::linux_x11::X11HookBackend>(clock);
  };
  p.foreground = []() -> std::unique_ptr<probe::ForegroundSource> {
    return platform::linux_x11::X11Foreground::open();
  };
  p.opener = capture::make_source_opener(std::make_shared<platform::linux_pulse::PulseCaptureFacility>(), clock);
  p.inserter = std::move(inserter);
  p.clock = &clock;
  return p;
}

}  // namespace ql::engine
