#pragma once
// Everything a whole-road test starts around the real program: a private X
// server, a private PulseAudio daemon whose default source is a pipe fed from
// a speech recording, clipboard and target clients, a loopback model server
// with a signed manifest and a tier's model file (a whisper model whose
// decoder follows a scripted chain, or the shared data's trained recogniser),
// and the program itself with a stand-in for its pages.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/tests/private_pulse.h"
#include "platform/linux/tests/test_processes.h"
#include "testing/https_test_server.h"

struct xcb_connection_t;
struct orlay_model;
struct orlay_session;

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ql::engine::platform::linux_x11::Child;

inline constexpr const char* kIdentifier = "com.tessiva.quillora";

// The shared data folder (QL_SHARED_DATA_DIR, else the tree's own path).
fs::path shared_data_dir();

std::string read_file(const fs::path& path);
// True when a process's output holds an AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer report.
bool sanitizer_report(const std::string& output);
void write_file(const fs::path& path, const std::string& text);
std::string hex(const std::string& bytes);

// One process of /proc: its id, parent, state letter and command name.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;
  std::string name;
};
std::vector<ProcessEntry> processes();

// Polls done every 20 ms until it holds or limit passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The served model: a whisper file whose decoder says `transcript` whatever
// it hears, padded with zeros to the tier's exact size.
struct ModelFile {
  std::string head;  // the GGUF file itself
  uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> chunk_sha256;
  std::string transcript;  // what the model transcribes
  std::string name;        // file name in the models folder

  // The bytes [first, last] of the padded file.
  std::string range(uint64_t first, uint64_t last) const;
  // Writes the padded file as a sparse file.
  bool write_sparse(const fs::path& path) const;
};

// Makes the model file of local-lite; nothing when the vocabulary files of
// the shared data are missing.
std::optional<ModelFile> make_lite_model(const fs::path& scratch);

// The shared data's trained English recogniser (a gigaam CTC model) and its
// spoken dictation sentences.
fs::path recogniser_dir();
// local-lite's file made of the recogniser; nothing when it is missing.
std::optional<ModelFile> make_recogniser_lite_model();

// A 16 kHz mono 16-bit recording as samples; empty when unreadable.
std::vector<int16_t> read_wav_16k_mono(const fs::path& path);

// A spoken sentence and the text the recogniser gives for it.
struct Sentence {
  std::string clip;  // file name in the dictation folder
  std::string text;
  std::vector<int16_t> samples;
  std::chrono::milliseconds length() const { return std::chrono::milliseconds(samples.size() / 16); }
};
// The sentences the recogniser transcribes exactly, in the listed order;
// empty when the dictation folder or one of its clips is missing.
std::vector<Sentence> exact_sentences();

// The engine itself on one model file, outside the program.
class Recogniser {
 public:
  explicit Recogniser(const fs::path& model);
  ~Recogniser();
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;
  bool ok() const { return model_ != nullptr; }
  // The text of one run on a session of that many threads (one session per
  // count, kept), with the run's own time in seconds; nothing when it fails.
  std::optional<std::string> transcribe(const std::vector<float>& samples, int threads, double* seconds = nullptr);

 private:
  ::orlay_model* model_ = nullptr;
  std::map<int, ::orlay_session*> sessions_;
};
// The samples of a take's WAV file as the service reads them; empty when unreadable.
std::vector<float> read_take_samples(const fs::path& path);

// The microphone: a pipe source of the private daemon, made its default
// source and fed in real time, with silence between takes.
class Microphone {
 public:
  Microphone(const ql::engine::platform::linux_pulse::PrivatePulse& pulse, const fs::path& folder,
             std::vector<int16_t> speech);
  ~Microphone();
  bool ready() const { return ready_; }
  const std::string& reason() const { return reason_; }
  // While on, the recording once from its start, then silence; silence while off.
  void speak(bool on);
  // The recording the next speak(true) plays.
  void set_speech(std::vector<int16_t> speech);
  // Waits until the recording the last speak(true) began has reached the
  // daemon to its last sample; false when that takes longer than limit.
  bool wait_spoken(std::chrono::milliseconds limit);

 private:
  void feed();
  // Writes one block; while speaking, a full pipe is waited for instead of
  // dropping speech. False when the block was not written.
  bool write_block(const std::vector<int16_t>& block, bool speaking);
  std::mutex speech_mutex_;
  std::shared_ptr<const std::vector<int16_t>> speech_;
  std::atomic<bool> speaking_{false};
  std::atomic<bool> stop_{false};
  // speak(true) calls so far, and the last of them whose recording was fed whole.
  std::atomic<uint64_t> asked_{0};
  std::atomic<uint64_t> spoken_{0};
  int fd_ = -1;
  bool ready_ = false;
  std::string reason_;
  std::thread feeder_;
};

// A stand-in for the program's pages on the test side of the page tap.
class PageLink {
 public:
  explicit PageLink(const fs::path& socket_path);
  ~PageLink();
  const fs::path& path() const { return path_; }
  bool wait_connected(std::chrono::milliseconds limit);
  // The answer {ok, value} of a command called as from window.
  std::optional<nlohmann::json> call(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                                     const std::string& window = "main",
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every event copied so far: {event, window, payload}.
  std::vector<nlohmann::json> events() const;

 private:
  void read_loop();
  fs::path path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, nlohmann::json> answers_;
  std::vector<nlohmann::json> events_;
  uint64_t next_id_ = 1;
  bool closed_ = false;
};

// X clients of the test's own: XTest input, _NET_ACTIVE_WINDOW, the clipboard.
class XSide {
 public:
  explicit XSide(const std::string& display);
  ~XSide();
  bool ok() const { return conn_ != nullptr; }
  // Presses or releases the key of an X keycode through XTest.
  void key(uint8_t keycode, bool press);
  // Plays the window manager: the window becomes the active one.
  void activate(uint32_t window);
  // CLIPBOARD as UTF8_STRING; nothing when nobody answers.
  std::optional<std::string> clipboard_text();

 private:
  uint32_t atom(const char* name);
  ::xcb_connection_t* conn_ = nullptr;
  uint32_t root_ = 0;
  uint32_t window_ = 0;
};

inline constexpr uint8_t kF9 = 75;   // push to talk
inline constexpr uint8_t kF10 = 76;  // toggle

// A helper client started from argv whose output lines are collected.
class LineProcess {
 public:
  bool start(const std::vector<std::string>& args);
  ~LineProcess();
  // The first collected line starting with prefix, waiting up to limit.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit);
  std::vector<std::string> lines() const;
  // When each line starting with prefix arrived, in order.
  std::vector<Clock::time_point> line_times(const std::string& prefix) const;
  pid_t pid() const { return child_.pid; }

 private:
  Child child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
};

// Two of this process's processors that no other road test on the machine
// holds (a lock file per pair in the temporary folder), waiting for one to
// come free. The program runs there: its service decodes on one thread, and
// road tests run side by side do not all crowd onto the same two.
class ProcessorPair {
 public:
  ProcessorPair();
  ~ProcessorPair();
  ProcessorPair(const ProcessorPair&) = delete;
  ProcessorPair& operator=(const ProcessorPair&) = delete;
  // taskset's list, such as "2,3"; empty when this process may use only one.
  const std::string& list() const { return list_; }

 private:
  int lock_ = -1;
  std::string list_;
};

struct ProgramOptions {
  bool with_x = true;             // DISPLAY set
  std::string wayland_display;    // WAYLAND_DISPLAY when not empty
  bool hidden = true;
  std::string processors{};  // taskset's list for the program; empty: a ProcessorPair of the world's
};

// The test's world: folders, servers, helpers and the program.
class World {
 public:
  World();
  ~World();

  // Each returns an empty text on success, else why the part cannot run here.
  std::string start_x();
  // The microphone plays speech, or the shared data's jfk_16k.wav without it.
  std::string start_pulse(std::vector<int16_t> speech = {});
  std::string start_model_server(const ModelFile& model);
  // While held, the model server keeps every request for the model file
  // waiting (a download stays in progress); releasing lets them through.
  void hold_model_file(bool held);
  std::string start_wayland();

  // Files the program reads at start.
  void write_settings(const std::string& tier = "local-lite");
  void write_bindings(bool toggle_on_f10);
  void write_dictionary(const std::string& heard, const std::string& preferred);
  void install_model(const ModelFile& model);

  pid_t launch(const ProgramOptions& options);
  // A second start, as a user makes it: the running program shows its main window.
  bool show_main_window();
  // The program's ql-local children.
  std::vector<pid_t> services() const;
  std::optional<int> stop_program();

  fs::path data() const { return root_ / "data" / kIdentifier; }
  // The program's own output, and the services' standard error (which the
  // program keeps there in a test build; a release build discards it).
  fs::path program_output() const { return root_ / "program.out"; }
  fs::path service_errors() const { return root_ / "service.err"; }
  fs::path log_file() const { return data() / "logs" / "quillora.jsonl"; }
  fs::path root() const { return root_; }
  std::vector<nlohmann::json> log_records() const;
  bool logged(const std::string& cat, const std::string& msg) const;
  size_t count_logged(const std::string& cat, const std::string& msg) const;
  // Records whose event name tells of a failure, except those allowed.
  std::vector<nlohmann::json> error_records(const std::set<std::string>& allowed = {}) const;
  nlohmann::json takes() const;

  // Holds push to talk while the microphone speaks: the key goes down, the
  // recording starts, the speech follows lead of silence, and the key comes
  // up tail after its end. The instant of the release; nothing when no
  // recording started (the key is released all the same).
  std::optional<Clock::time_point> say(const std::vector<int16_t>& speech,
                                       std::chrono::milliseconds lead = std::chrono::milliseconds(300),
                                       std::chrono::milliseconds tail = std::chrono::milliseconds(700));

  const std::string& display() const { return display_; }
  PageLink& page() { return *page_; }
  XSide& x() { return *x_; }
  Microphone& mic() { return *mic_; }
  pid_t program_pid() const { return program_; }
  quillora::testing::HttpsTestServer& model_server() { return *server_; }
  const std::string& pulse_server() const { return pulse_->server(); }

 private:
  std::vector<std::string> program_env(const ProgramOptions& options) const;
  pid_t spawn_program(std::vector<std::string> args, std::vector<std::string> env) const;

  fs::path root_;
  ProgramOptions options_;
  Child xvfb_;
  Child weston_;
  std::string display_;
  std::string wayland_;
  std::unique_ptr<XSide> x_;
  std::unique_ptr<ql::engine::platform::linux_pulse::PrivatePulse> pulse_;
  std::unique_ptr<Microphone> mic_;
  std::unique_ptr<quillora::testing::HttpsTestServer> server_;
  struct Gate;
  std::shared_ptr<Gate> model_gate_;
  std::string model_key_;
  std::unique_ptr<ProcessorPair> processors_;
  std::unique_ptr<PageLink> page_;
  pid_t program_ = -1;
};

// Bytes of the clipboard owner helper's UTF8_STRING target.
std::string owner_clipboard_text();

}  // namespace e2e
