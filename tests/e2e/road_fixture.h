#pragma once
// The test side of a whole-road case: the clipboard's owner, the focused
// target window, the program started in the world, and what the target and
// the program's files show afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e_world.h"

namespace e2e {

// Ends the program, so that its services have ended and written what they
// had to say: a sanitizer report of a service fails the case, and a failed
// case shows the program's output and the services' standard error.
void check_program_output(World& world);

class RoadTest : public ::testing::Test {
 protected:
  void TearDown() override { check_program_output(world_); }

  // The clipboard's owner before the take, and the focused target of the paste.
  void start_clients(const std::string& target_class);
  // Starts the program and waits until its hook has its grabs.
  void launch();
  // Asks for local-lite's download as the Engines page does.
  void request_download();
  // Whether the download ends installed; a failed one ends the wait at once.
  bool download_ends();

  // The text of the first paste the target read, as hex.
  std::optional<std::string> pasted(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Every paste the target read so far, as hex, in order.
  std::vector<std::string> pastes() const;
  // The stored take with that id, or an empty object.
  nlohmann::json take(const std::string& id);
  // The only stored take, or an empty object when there are none or several.
  nlohmann::json only_take();
  // The phases the widget went through, repeats folded.
  std::vector<std::string> widget_phases();
  std::string describe_log();

  World world_;
  LineProcess owner_;
  LineProcess target_;
  uint32_t target_window_ = 0;
};

}  // namespace e2e
