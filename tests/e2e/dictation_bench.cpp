// Measures the whole road on this machine and prints one JSON object:
//   memory   resident memory of Quillora, its WebKit processes and ql-local
//            after 10 s idle, main window hidden and shown;
//   scripted key release to text received by the target over a run of takes
//            on the scripted whisper model (the engine's own decode time
//            apart, from the program's log);
//   speech   the same on the trained recogniser over the spoken dictation
//            sentences, each take checked against its sentence;
//   rtf      the recogniser's real-time factor on 1 and 4 threads.
// Usage: ql_e2e_bench [TAKES] [PARTS, comma-separated; default all].
// Run through tests/e2e/bench.sh.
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

nlohmann::json spread(const std::vector<double>& v) {
  return {{"median", percentile(v, 0.5)}, {"worst", v.empty() ? 0 : *std::max_element(v.begin(), v.end())}};
}

struct Failure {
  std::string why;
};

// The program on the given model with a focused target, ready for takes.
struct Road {
  World world;
  LineProcess target;
  pid_t pid = -1;

  Road(const ModelFile& model, std::vector<int16_t> speech) {
    if (auto why = world.start_x(); !why.empty()) throw Failure{why};
    if (auto why = world.start_pulse(std::move(speech)); !why.empty()) throw Failure{why};
    world.write_settings();
    world.write_bindings(false);
    world.install_model(model);
    if (!target.start({QL_CLIPBOARD_HELPER, world.display(), "paste", "Gedit"})) throw Failure{"no target"};
    const auto line = target.wait_line("window ", 10s);
    if (!line) throw Failure{"no target window"};
    pid = world.launch({});
    if (pid <= 0 || !world.page().wait_connected(60s)) throw Failure{"the program did not start"};
    if (!eventually([&] { return world.logged("engine", "ready"); }, 60s)) throw Failure{"the engine never got ready"};
    world.x().activate(static_cast<uint32_t>(std::stoul(line->substr(7))));
  }

  // takes + 1 takes in a row; the first loads the model and is not counted.
  // take(i) makes take i and gives the instant of the key's release and the
  // text expected in the target (empty: any).
  nlohmann::json run(int takes, const std::function<std::pair<Clock::time_point, std::string>(int)>& take) {
    std::vector<double> road_ms;
    size_t seen = 0;
    int lost = 0;   // takes whose text never reached the target
    nlohmann::json wrong = nlohmann::json::array();  // takes whose text was not the expected one
    for (int i = 0; i < takes + 1; ++i) {
      const auto [released, expected] = take(i);
      const bool arrived = eventually([&] { return target.line_times("pasted ").size() > seen; }, 60s);
      if (!arrived) {
        ++lost;
        continue;
      }
      const Clock::time_point at = target.line_times("pasted ")[seen];
      std::vector<std::string> pasted;
      for (const auto& line : target.lines())
        if (line.rfind("pasted ", 0) == 0) pasted.push_back(line.substr(7));
      if (!expected.empty() && pasted[seen] != hex(expected))
        wrong.push_back({{"take", i}, {"expected", hex(expected)}, {"pasted", pasted[seen]}});
      ++seen;
      if (i > 0) road_ms.push_back(std::chrono::duration<double, std::milli>(at - released).count());
      std::this_thread::sleep_for(500ms);
    }
    std::vector<double> decode_ms;
    uint64_t dropped = 0;  // blocks the recorder lost over all takes
    for (const auto& r : world.log_records()) {
      if (r["cat"] == "local" && r["msg"] == "transcribed") decode_ms.push_back(r["data"].value("decodeMs", 0.0));
      if (r["cat"] == "capture" && r["msg"] == "finished") dropped += r["data"].value("droppedBuffers", 0u);
    }
    if (!decode_ms.empty()) decode_ms.erase(decode_ms.begin());
    std::vector<double> overhead;
    // Paired take by take while no take was lost.
    if (lost == 0)
      for (size_t i = 0; i < road_ms.size() && i < decode_ms.size(); ++i) overhead.push_back(road_ms[i] - decode_ms[i]);
    if (road_ms.empty()) throw Failure{"no take arrived"};
    return {{"takes", road_ms.size()},
            {"lostTakes", lost},
            {"wrongTexts", wrong},
            {"droppedBuffers", dropped},
            {"releaseToTextMs", spread(road_ms)},
            {"engineDecodeMs", spread(decode_ms)},
            {"overheadMs", spread(overhead)},
            {"withModel", memory(pid)}};
  }
};

nlohmann::json measure_memory() {
  nlohmann::json report;
  World world;
  if (auto why = world.start_x(); !why.empty()) throw Failure{why};
  if (auto why = world.start_pulse(); !why.empty()) throw Failure{why};
  world.write_settings();
  world.write_bindings(false);
  const pid_t pid = world.launch({});
  if (pid <= 0 || !world.page().wait_connected(60s)) throw Failure{"the program did not start"};
  if (!eventually([&] { return world.logged("engine", "ready"); }, 60s)) throw Failure{"the engine never got ready"};
  // The program starts its service on first use; the service without a
  // model is measured on its own, waiting for its first request.
  Child service;
  if (!ql::engine::platform::linux_x11::start(service, {(world.root() / "program" / "ql-local").string()}, true))
    throw Failure{"ql-local did not start"};
  std::this_thread::sleep_for(10s);
  report["idleHidden"] = memory(pid);
  report["qlLocalWithoutModelMb"] = rss_kb(service.pid) / 1024.0;
  if (!world.show_main_window()) throw Failure{"the main window could not be shown"};
  std::this_thread::sleep_for(10s);
  report["idleShown"] = memory(pid);
  return report;
}

// Key held 1.5 s while the recording plays; the scripted model says the same
// whatever it hears.
nlohmann::json measure_scripted(int takes) {
  const fs::path scratch = fs::temp_directory_path() / ("ql-e2e-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const auto model = make_lite_model(scratch);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (!model) throw Failure{"shared data missing: " + (shared_data_dir() / "whisper").string()};
  Road road(*model, {});
  return road.run(takes, [&](int) {
    road.world.mic().speak(true);
    road.world.x().key(kF9, true);
    std::this_thread::sleep_for(1500ms);
    road.world.x().key(kF9, false);
    const auto released = Clock::now();
    road.world.mic().speak(false);
    return std::make_pair(released, std::string());
  });
}

// Each sentence spoken in turn while the key is held.
nlohmann::json measure_speech(int takes) {
  const auto sentences = exact_sentences();
  const auto model = make_recogniser_lite_model();
  if (sentences.empty() || !model) throw Failure{"shared data missing: " + recogniser_dir().string()};
  Road road(*model, sentences.front().samples);
  nlohmann::json report = road.run(takes, [&](int i) {
    const Sentence& s = sentences[static_cast<size_t>(i) % sentences.size()];
    const auto released = road.world.say(s.samples);
    if (!released) throw Failure{"no recording started"};
    return std::make_pair(*released, s.text);
  });
  double seconds = 0;
  for (const auto& s : sentences) seconds += static_cast<double>(s.samples.size()) / 16000.0;
  report["sentences"] = sentences.size();
  report["meanSentenceSeconds"] = seconds / static_cast<double>(sentences.size());
  return report;
}

// Decode time over audio length of every sentence, after one warm-up run of
// each, on a session of 1 and of 4 threads.
nlohmann::json measure_rtf() {
  const auto sentences = exact_sentences();
  Recogniser engine(recogniser_dir() / "model.gguf");
  if (sentences.empty() || !engine.ok()) throw Failure{"shared data missing: " + recogniser_dir().string()};
  constexpr int kRounds = 5;
  nlohmann::json report = nlohmann::json::object();
  for (int threads : {1, 4}) {
    std::vector<double> factors;
    double run_seconds = 0, audio_seconds = 0;
    int wrong = 0;
    for (int round = 0; round <= kRounds; ++round) {
      for (const auto& s : sentences) {
        std::vector<float> samples;
        for (int16_t v : s.samples) samples.push_back(static_cast<float>(v) / 32768.0f);
        double seconds = 0;
        const auto text = engine.transcribe(samples, threads, &seconds);
        if (!text) throw Failure{"the recogniser failed on " + s.clip};
        if (*text != s.text) ++wrong;
        if (round == 0) continue;
        const double audio = static_cast<double>(samples.size()) / 16000.0;
        factors.push_back(seconds / audio);
        run_seconds += seconds;
        audio_seconds += audio;
      }
    }
    report[std::to_string(threads) + "Threads"] = {{"runs", factors.size()},
                                                   {"wrongTexts", wrong},
                                                   {"overall", run_seconds / audio_seconds},
                                                   {"median", percentile(factors, 0.5)},
                                                   {"worst", *std::max_element(factors.begin(), factors.end())}};
  }
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  const int takes = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string parts = argc > 2 ? argv[2] : "memory,scripted,speech,rtf";
  const auto wanted = [&](const std::string& part) { return ("," + parts + ",").find("," + part + ",") != std::string::npos; };
  nlohmann::json report;
  try {
    if (wanted("memory")) report["memory"] = measure_memory();
    if (wanted("scripted")) report["scripted"] = measure_scripted(takes);
    if (wanted("speech")) report["speech"] = measure_speech(takes);
    if (wanted("rtf")) report["realTimeFactor"] = measure_rtf();
  } catch (const Failure& f) {
    std::cerr << "bench: " << f.why << "\n";
    if (!report.empty()) std::cout << report.dump(2) << std::endl;
    return 1;
  }
  std::cout << report.dump(2) << std::endl;
  return 0;
}
