// Measures the whole road on this machine: key release to text received by
// the target over a run of takes (with the engine's own decode time apart,
// from the program's log), and the resident memory of Quillora, its WebKit
// processes and ql-local after 10 s idle, main window hidden and shown.
// Prints one JSON object. Run through tests/e2e/bench.sh.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "e2e_world.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

uint64_t rss_kb(pid_t pid) {
  std::istringstream in(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Every descendant of pid, with its command name.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  std::map<pid_t, ProcessEntry> all;
  for (auto& p : processes()) all[p.pid] = p;
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& [pid, p] : all) {
    for (pid_t up = p.parent; up > 1; up = all.count(up) ? all[up].parent : 0) {
      if (up == root) {
        out.emplace_back(pid, p.name);
        break;
      }
    }
  }
  return out;
}

nlohmann::json memory(pid_t program) {
  nlohmann::json m = {{"quilloraMb", rss_kb(program) / 1024.0}};
  double webkit = 0;
  nlohmann::json each = nlohmann::json::array();
  for (const auto& [pid, name] : descendants(program)) {
    const double mb = rss_kb(pid) / 1024.0;
    if (name.rfind("WebKit", 0) == 0) {
      webkit += mb;
      each.push_back({{"process", name}, {"mb", mb}});
    } else if (name == "ql-local") {
      m["qlLocalMb"] = mb;
    }
  }
  m["webkitMb"] = webkit;
  m["webkitProcesses"] = each;
  return m;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

int fail(const std::string& why) {
  std::cerr << "bench: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int takes = argc > 1 ? std::atoi(argv[1]) : 20;
  nlohmann::json report;

  // Memory: the program at rest without a model, then with the window shown.
  {
    World world;
    if (auto why = world.start_x(); !why.empty()) return fail(why);
    if (auto why = world.start_pulse(); !why.empty()) return fail(why);
    world.write_settings();
    world.write_bindings(false);
    const pid_t pid = world.launch({});
    if (pid <= 0 || !world.page().wait_connected(60s)) return fail("the program did not start");
    if (!eventually([&] { return world.logged("engine", "ready"); }, 60s)) return fail("the engine never got ready");
    // The program starts its service on first use; the service without a
    // model is measured on its own, waiting for its first request.
    Child service;
    if (!ql::engine::platform::linux_x11::start(service, {(world.root() / "program" / "ql-local").string()}, true))
      return fail("ql-local did not start");
    std::this_thread::sleep_for(10s);
    report["idleHidden"] = memory(pid);
    report["qlLocalWithoutModelMb"] = rss_kb(service.pid) / 1024.0;
    if (!world.show_main_window()) return fail("the main window could not be shown");
    std::this_thread::sleep_for(10s);
    report["idleShown"] = memory(pid);
  }

  // Latency: key release to the target's paste, over the takes.
  World world;
  if (auto why = world.start_x(); !why.empty()) return fail(why);
  if (auto why = world.start_pulse(); !why.empty()) return fail(why);
  const auto model = make_lite_model(world.root() / "scratch");
  if (!model) return fail("shared data missing");
  world.write_settings();
  world.write_bindings(false);
  world.install_model(*model);
  LineProcess target;
  if (!target.start({QL_CLIPBOARD_HELPER, world.display(), "paste", "Gedit"})) return fail("no target");
  const auto line = target.wait_line("window ", 10s);
  if (!line) return fail("no target window");
  const pid_t pid = world.launch({});
  if (pid <= 0 || !world.page().wait_connected(60s)) return fail("the program did not start");
  if (!eventually([&] { return world.logged("engine", "ready"); }, 60s)) return fail("the engine never got ready");
  world.x().activate(static_cast<uint32_t>(std::stoul(line->substr(7))));

  std::vector<double> road_ms;
  size_t seen = 0;
  int lost = 0;  // takes whose text never reached the target
  for (int i = 0; i < takes + 1; ++i) {  // the first take loads the model and is not counted
    world.mic().speak(true);
    world.x().key(kF9, true);
    std::this_thread::sleep_for(1500ms);
    world.x().key(kF9, false);
    const auto released = Clock::now();
    world.mic().speak(false);
    const bool arrived = eventually([&] { return target.line_times("pasted ").size() > seen; }, 60s);
    if (!arrived) {
      ++lost;
      continue;
    }
    const Clock::time_point at = target.line_times("pasted ")[seen++];
    const double ms = std::chrono::duration<double, std::milli>(at - released).count();
    if (i > 0) road_ms.push_back(ms);
    std::this_thread::sleep_for(500ms);
  }
  std::vector<double> decode_ms;
  for (const auto& r : world.log_records()) {
    if (r["cat"] == "local" && r["msg"] == "transcribed") decode_ms.push_back(r["data"].value("decodeMs", 0.0));
  }
  if (!decode_ms.empty()) decode_ms.erase(decode_ms.begin());
  std::vector<double> overhead;
  // Paired take by take while no take was lost.
  if (lost == 0)
    for (size_t i = 0; i < road_ms.size() && i < decode_ms.size(); ++i) overhead.push_back(road_ms[i] - decode_ms[i]);
  report["takes"] = road_ms.size();
  report["lostTakes"] = lost;
  if (road_ms.empty()) return fail("no take arrived");
  report["releaseToTextMs"] = {{"median", percentile(road_ms, 0.5)},
                               {"worst", *std::max_element(road_ms.begin(), road_ms.end())}};
  report["engineDecodeMs"] = {{"median", percentile(decode_ms, 0.5)},
                              {"worst", decode_ms.empty() ? 0 : *std::max_element(decode_ms.begin(), decode_ms.end())}};
  report["overheadMs"] = {{"median", percentile(overhead, 0.5)},
                          {"worst", overhead.empty() ? 0 : *std::max_element(overhead.begin(), overhead.end())}};
  report["withModel"] = memory(pid);
  std::cout << report.dump(2) << std::endl;
  return 0;
}
