/*
 * Runs the steps that dictation cases share around one program under test and reads back what came
 * of them. Two helper processes come first, one owning the clipboard and one acting as the paste
 * target; launch() then starts the program and focuses the window that start_clients() stored, so
 * the calls belong in that order. Pastes are read from the target's output lines, while takes,
 * widget phases and log records come through the world. Teardown stops the program and searches
 * what it and its service wrote for sanitizer reports.
 */
#include "road_fixture.h"

#include <cstdio>

namespace e2e {

using namespace std::chrono_literals;

void check_program_output(World& world) {
  (void)world.stop_program();
  const std::string errors = read_file(world.service_errors());
  EXPECT_FALSE(sanitizer_report(errors)) << "ql-local's standard error:\n" << errors;
  const std::string output = read_file(world.program_output());
  EXPECT_FALSE(sanitizer_report(output)) << "the program's output:\n" << output;
  // Also true when one of the two checks above has just failed, so a sanitizer report prints both
  // streams too.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "--- program output ---\n%s\n--- ql-local's standard error ---\n%s\n",
                 output.c_str(), errors.c_str());
  }
}

void RoadTest::start_clients(const std::string& target_class) {
  ASSERT_TRUE(owner_.start({QL_CLIPBOARD_HELPER, world_.display(), "owner"}));
  ASSERT_TRUE(owner_.wait_line("owner ", 10s));
  ASSERT_TRUE(target_.start({QL_CLIPBOARD_HELPER, world_.display(), "paste", target_class}));
  const auto line = target_.wait_line("window ", 10s);
  ASSERT_TRUE(line);
  // "window " is seven characters long, so the line "window 123" gives 123, parsed as decimal.
  target_window_ = static_cast<uint32_t>(std::stoul(line->substr(7)));
  ASSERT_EQ(world_.x().clipboard_text(), owner_clipboard_text());
}

void RoadTest::launch() {
  ASSERT_GT(world_.launch({}), 0);
  ASSERT_TRUE(world_.page().wait_connected(60s)) << read_file(world_.program_output());
  ASSERT_TRUE(eventually([&] { return world_.logged("app", "started"); }));
  // The hook has its grabs once the engine reported ready.
  ASSERT_TRUE(eventually([&] { return world_.logged("engine", "ready"); }, 30s));
  world_.x().activate(target_window_);
}

void RoadTest::request_download() {
  const auto download = world_.page().call("engines_local_download", {{"tierId", "local-lite"}});
  ASSERT_TRUE(download);
  ASSERT_TRUE((*download)["ok"].get<bool>()) << download->dump();
}

bool RoadTest::download_ends() {
  // Either record ends the wait; the log is then asked again, so a timeout returns false just as a
  // failed download does.
  eventually([&] { return world_.logged("local", "downloaded") || world_.logged("local", "downloadFailed"); }, 300s);
  return world_.logged("local", "downloaded");
}

std::optional<std::string> RoadTest::pasted(std::chrono::milliseconds limit) {
  const auto line = target_.wait_line("pasted ", limit);
  if (!line) return std::nullopt;
  return line->substr(7);
}

std::vector<std::string> RoadTest::pastes() const {
  std::vector<std::string> out;
  for (const auto& line : target_.lines())
    if (line.rfind("pasted ", 0) == 0) out.push_back(line.substr(7));
  return out;
}

nlohmann::json RoadTest::take(const std::string& id) {
  for (const auto& t : world_.takes().value("takes", nlohmann::json::array()))
    if (t.value("id", "") == id) return t;
  return nlohmann::json::object();
}

nlohmann::json RoadTest::only_take() {
  const auto takes = world_.takes();
  if (!takes.contains("takes") || takes["takes"].size() != 1) return nlohmann::json::object();
  return takes["takes"][0];
}

std::vector<std::string> RoadTest::widget_phases() {
  std::vector<std::string> phases;
  for (const auto& e : world_.page().events()) {
    if (e["event"] != "widget-snapshot" || e["window"] != "widget") continue;
    const std::string phase = e["payload"].value("phase", "");
    // Only neighbouring repeats fold: a, a, b, a becomes a, b, a.
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  return phases;
}

std::string RoadTest::describe_log() {
  std::string out;
  for (const auto& r : world_.log_records()) out += r.dump() + "\n";
  return out;
}

}  // namespace e2e
