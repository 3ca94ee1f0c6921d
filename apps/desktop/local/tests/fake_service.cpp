// A stand-in for ql-local that follows a script named in QL_FAKE_SCRIPT (a
// comma-separated list of behaviours) and appends every request line it reads
// to the file QL_FAKE_LOG. Without a script it answers like a well-behaved service.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Behaviours without a value. A name that no branch asks for is stored all the same and changes
// nothing, so a misspelt flag gives the normal answers.
std::set<std::string> g_flags;
std::string g_runtime = "ql-rt-1";
// When set, a load that gets past the hang and die checks is answered with this code instead of a
// loaded event.
std::optional<std::string> g_load_error;

bool has(const char* flag) { return g_flags.count(flag) != 0; }

// Cuts the script at its commas. For "proto2,load_error=local_oom" the first comma is at 6, so
// proto2 becomes a flag and start moves to 7; the next piece begins with load_error= and its text
// from offset 11, local_oom, becomes the load error. A null script counts as empty.
void parse_script(const char* script) {
  std::string s = script ? script : "";
  size_t start = 0;
  // start can equal the size, after a trailing comma or for an empty script: the piece is then
  // empty and skipped, and the missing comma ends the loop.
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    std::string flag = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (flag.rfind("runtime=", 0) == 0) {
      g_runtime = flag.substr(8);
    } else if (flag.rfind("load_error=", 0) == 0) {
      g_load_error = flag.substr(11);
    } else if (!flag.empty()) {
      g_flags.insert(flag);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// Flushes after each write, because stdout to a pipe is buffered and the desktop would wait for a
// reply still held here. A failed write or flush ends the process with code 0.
void put(const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) std::_Exit(0);
}

void emit(const json& event) { put(event.dump() + "\n"); }

void write_noise() {
  // A log line of exactly 1,048,576 bytes (read), one of 1,048,577 (skipped),
  // then lines that are not usable, then a line ended by CR LF (read).
  const std::string head = R"({"type":"log","level":"info","code":"big_line","pad":")";
  const std::string tail = R"("})";
  // head is 54 bytes and tail 2, so pad is 1,048,520 and the first line is exactly
  // LineSplitter::kMaxLineBytes long, its LF not counted. One more p in the second line takes it
  // over the limit.
  const size_t pad = 1'048'576 - head.size() - tail.size();
  put(head + std::string(pad, 'p') + tail + "\n");
  put(head + std::string(pad + 1, 'p') + tail + "\n");
  // Sent as raw bytes through put: 0xff is not valid UTF-8, and dump() would throw on it.
  put("{\"type\":\"log\",\"level\":\"info\",\"code\":\"bad_\xff\"}\n");
  put(R"({"type":"log","level":"info","code":"one"}{"type":"log","level":"info","code":"two"})" "\n");
  put("\n");
  put(R"({"type":"log","level":"info","code":"after_cr"})" "\r\n");
  // Comes last in the pipe, so once it arrives the reader has passed all the lines above.
  put(R"({"type":"log","level":"info","code":"noise_done"})" "\n");
}

json final_for(uint64_t id, const std::string& take, const json& lang) {
  return {{"type", "final"},     {"id", id},          {"takeId", take},   {"text", "fake text"},
          {"lang", lang},        {"audioMs", 1000},   {"decodeMs", 250},  {"device", "cpu"}};
}

void handle(const json& r) {
  const std::string type = r.value("type", "");
  const uint64_t id = r.value("id", uint64_t{0});
  // Stands before all the branches, so a silent service ignores shutdown too and ends only when
  // its input closes or it is killed.
  if (has("silent")) return;
  if (type == "hello") {
    json ready = {{"type", "ready"},
                  {"id", id},
                  {"proto", has("proto2") ? 2 : 1},
                  {"runtime", g_runtime},
                  {"caps", {{"gpu", false}, {"live", {"local-english", "local-live"}}}}};
    emit(ready);
    // The extra output follows ready, so the hello already has its reply when the odd lines
    // arrive.
    if (has("noise")) write_noise();
    if (has("error_null"))
      emit({{"type", "error"}, {"id", nullptr}, {"takeId", nullptr}, {"code", "local_oom"}, {"retryable", true}});
    if (has("log_codes")) {
      for (const std::string& code : {std::string("Upper_case"), std::string("a-b"), std::string(41, 'a'), std::string(40, 'z'), std::string("ok_code")})
        emit({{"type", "log"}, {"level", "warn"}, {"code", code}, {"ms", 7}});
    }
  } else if (type == "load") {
    if (has("hang_load")) return;
    if (has("die_on_load")) std::_Exit(3);
    if (g_load_error) {
      emit({{"type", "error"}, {"id", id}, {"takeId", nullptr}, {"code", *g_load_error}, {"retryable", true}});
      return;
    }
    // The reply keeps the request's id but names local-lite, which is a mismatch only when another
    // tier was asked for.
    const std::string tier = has("load_other_tier") ? "local-lite" : r.value("tierId", "");
    emit({{"type", "loaded"}, {"id", id}, {"tierId", tier}, {"device", "cpu"}, {"loadMs", 5}});
  } else if (type == "unload") {
    if (has("hang_unload")) return;
    if (has("die_on_unload")) std::_Exit(3);
    if (has("unload_error")) {
      emit({{"type", "error"}, {"id", id}, {"takeId", nullptr}, {"code", "local_oom"}, {"retryable", true}});
      return;
    }
    emit({{"type", "unloaded"}, {"id", id}, {"tierId", r.value("tierId", "")}});
  } else if (type == "transcribe_file") {
    const std::string take = r.value("takeId", "");
    const std::string lang = r.value("lang", "auto");
    const json lang_out = lang == "auto" ? json(nullptr) : json(lang);
    if (has("die_on_transcribe")) std::_Exit(3);
    if (has("hang_transcribe")) return;
    // Answers with an event that is not an end of the request: it carries the right id, and no
    // final or error follows.
    if (has("partial_reply")) {
      emit({{"type", "partial"}, {"id", id}, {"takeId", take}, {"committed", "x"}, {"tentative", ""}});
      return;
    }
    if (has("transcribe_error")) {
      emit({{"type", "error"}, {"id", id}, {"takeId", take}, {"code", "local_bad_audio"}, {"retryable", false}});
      return;
    }
    if (has("transcribe_cancelled")) {
      emit({{"type", "error"}, {"id", id}, {"takeId", take}, {"code", "local_cancelled"}, {"retryable", true}});
      return;
    }
    // With other_take the id still matches the request and only the take differs, so a check of
    // the id alone would accept it.
    emit(final_for(id, has("other_take") ? take + "-other" : take, lang_out));
  } else if (type == "stream_begin") {
    emit({{"type", "partial"}, {"id", id}, {"takeId", r.value("takeId", "")}, {"committed", ""}, {"tentative", "..."}});
  } else if (type == "stream_end") {
    // The stream's events carry the stream_begin id, which the desktop sent one before.
    (void)id;
  } else if (type == "ping") {
    uint64_t nonce = r.value("nonce", uint64_t{0});
    if (has("bad_nonce")) ++nonce;
    if (has("no_pong")) return;
    emit({{"type", "pong"}, {"id", id}, {"nonce", nonce}});
  } else if (type == "shutdown") {
    if (!has("ignore_shutdown")) std::_Exit(0);
  }
}

}  // namespace

int main() {
  parse_script(std::getenv("QL_FAKE_SCRIPT"));
  std::ofstream log;
  // Append mode keeps the requests of earlier processes when the client restarts the service with
  // the same log path.
  if (const char* path = std::getenv("QL_FAKE_LOG")) log.open(path, std::ios::app);
  std::string line;
  // Open streams by take, each with its stream_begin id, as the service keeps
  // them: a stream's end or cancel names its take, and one for a take whose
  // stream is over (a cancel sent after the next stream began) finds nothing.
  std::map<std::string, uint64_t> streams;
  while (std::getline(std::cin, line)) {
    // std::endl flushes each line before it is handled; the scripted deaths use _Exit, which would
    // lose buffered text.
    if (log.is_open()) log << line << std::endl;
    // With exceptions off, a malformed line gives a discarded value, which is not an object and is
    // skipped below.
    json r = json::parse(line, nullptr, false);
    if (!r.is_object()) continue;
    const std::string type = r.value("type", "");
    const std::string take = r.value("takeId", "");
    if (type == "stream_begin") streams[take] = r.value("id", uint64_t{0});
    const auto stream = streams.find(take);
    // With stream_never_ends the request falls through to handle, which sends nothing for it, and
    // the stream stays in the map.
    if (type == "stream_end" && !has("silent") && !has("stream_never_ends")) {
      if (stream == streams.end()) continue;
      emit(final_for(stream->second, has("stream_other_take") ? take + "-other" : take, nullptr));
      streams.erase(stream);
      continue;
    }
    if (type == "cancel" && !has("silent")) {
      if (stream == streams.end()) continue;
      // The error carries the stream_begin id, not the cancel's own. Erasing the entry makes a
      // later stream_end for this take find nothing, so a stream gets one ending.
      emit({{"type", "error"}, {"id", stream->second}, {"takeId", take}, {"code", "local_cancelled"},
            {"retryable", true}});
      streams.erase(stream);
      continue;
    }
    handle(r);
  }
  return 0;
}
