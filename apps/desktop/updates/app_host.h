#pragma once
// The update task's view of the running program: the shared state, the
// main window's events and the log, plus the neighbours that live outside
// the shared state (model downloads, the job queues, the recognition
// service) behind one narrow interface.

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "config/app_config.h"
#include "updates/updates.h"

namespace quillora::updates {

class UpdateNeighbours {
 public:
  virtual ~UpdateNeighbours() = default;
  // A model download job runs or waits.
  virtual bool downloads_active() = 0;
  // The transcription worker's two queues and the polish-retry queue are empty.
  virtual bool job_queues_empty() = 0;
  virtual void shutdown_recognition() = 0;
  virtual void restart_recognition() = 0;
};

class AppUpdateHost final : public UpdateHost {
 public:
  AppUpdateHost(app::App& app, std::shared_ptr<UpdateNeighbours> neighbours);
  bool auto_check_enabled() override;
  bool take_in_progress() override;
  bool app_idle() override;
  bool main_window_shown() override;
  std::filesystem::path data_folder() override;
  void emit(std::string_view event, std::string payload_json) override;
  void log(std::string_view event, nlohmann::json data) override;
  void shutdown_recognition() override;
  void restart_recognition() override;

 private:
  app::App& app_;
  std::shared_ptr<UpdateNeighbours> neighbours_;
};

// The process-wide install flag shared by the task and the command.
std::atomic<bool>& install_flag();

// The context of this build: the configured manifest and key over the
// program's HTTPS transport, and the Linux installer that restarts the
// program with arguments.
UpdateContext make_context(UpdateHost& host, const ql::rt::Clock& clock, const config::AppConfig& config,
                           std::shared_ptr<platform::HttpsTransport> transport,
                           std::vector<std::string> restart_arguments);

// Starts the update thread "ql-updates" once; it runs until the process ends, so the
// host and everything it reaches must live as long.
bool spawn_task(std::shared_ptr<UpdateHost> host, UpdateContext ctx);

}  // namespace quillora::updates
