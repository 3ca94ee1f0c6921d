/*
 * Builds the surroundings an end-to-end test needs and drives the real program inside them. World
 * owns a temporary folder tree, the X server, the sound daemon with its microphone, the model
 * server and the program process. The start_ and write_ calls come first, because launch() builds
 * the program's environment from what exists at that moment. Afterwards a test acts through key
 * events, speech and the page socket, and observes through the log, the takes file and helper
 * processes. Most waiting goes through eventually(), and background threads feed the microphone
 * and collect lines from the page link and from helpers.
 */
#include "e2e_world.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "arch/whisper/tests/chain_fixture.h"
#include "orlay/orlay.h"
#include "platform/linux/tests/clipboard_fixtures.h"
#include "models/download_manager.h"
#include "runtime/sha256.h"
#include "runtime/wav_reader.h"
#include "testing/eventually.h"
#include "updates/tests/signing.h"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

// The environment variable wins over the path compiled in through the macro of the same name. A
// variable that is set but empty counts as unset.
fs::path shared_data_dir() {
  const char* env = std::getenv("QL_SHARED_DATA_DIR");
  return fs::path(env && *env ? env : QL_SHARED_DATA_DIR);
}

// A file that is missing or cannot be opened reads as an empty string, with no error. Pollers such
// as takes() and log_records() depend on this, since they may look before the program has written
// anything.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the missing parent folders and replaces old content. The temporary stream closes at the
// end of the statement, so the text has left its buffer when the function returns.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string hex(const std::string& bytes) { return ql::engine::platform::linux_x11::fixtures::hex(bytes); }

std::string owner_clipboard_text() { return ql::engine::platform::linux_x11::fixtures::kOwnerUtf8; }

// Lists processes from /proc/<pid>/stat, taking the entries whose name starts with a digit.
std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string id = p.path().filename().string();
    if (id.empty() || !std::isdigit(static_cast<unsigned char>(id[0]))) continue;
    const std::string stat = read_file(p.path() / "stat");
    // The name stands in parentheses and may itself hold spaces or parentheses, so it runs from
    // the first '(' to the last ')'. From "42 (a) b) S 1" this gives the name "a) b", and the text
    // from close + 2 on gives state S and parent 1.
    const size_t open = stat.find('('), close = stat.rfind(')');
    // A process can end between the directory listing and the read. Its stat text is then empty
    // and the entry is skipped.
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    ProcessEntry e;
    e.pid = static_cast<pid_t>(std::stoi(id));
    e.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    rest >> e.state >> e.parent;
    out.push_back(std::move(e));
  }
  return out;
}

bool sanitizer_report(const std::string& output) {
  return output.find("Sanitizer") != std::string::npos || output.find("runtime error:") != std::string::npos;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return quillora::testing::eventually(done, limit, 20ms);
}

// ---------------------------------------------------------------------------
// The model

namespace {

// Used both for hashing in lite_file() and for the manifest's chunkBytes, which have to agree. The
// lite size of 485425504 bytes makes 28 full chunks of 16777216 bytes and a last one of 15663456.
constexpr uint64_t kChunkBytes = 16ull * 1024 * 1024;
constexpr uint64_t kLiteBytes = 485425504;  // the lite tier's file in the program's table
constexpr int32_t kVocab = 51865;           // multilingual

using ql::rt::Sha256;

// Adds the bytes [first, end) of head padded with zeros.
void add_padded(Sha256& h, const std::string& head, uint64_t first, uint64_t end) {
  // The part of the range that lies inside head is hashed first. first then stands at the end of
  // that part, and whatever is left of the range is padding.
  if (first < head.size()) {
    const uint64_t stop = std::min<uint64_t>(end, head.size());
    h.update(head.data() + first, static_cast<size_t>(stop - first));
    first = stop;
  }
  // One shared 1 MiB block of zeros is hashed again and again, so the padding of a file of several
  // hundred megabytes is never held in memory.
  static const std::string zeros(1 << 20, '\0');
  while (end > first) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(end - first, zeros.size()));
    h.update(zeros.data(), piece);
    first += piece;
  }
}

}  // namespace

// Both ends are inclusive, as in an HTTP byte range: 10 to 19 gives 10 bytes. The result starts
// out as zeros and only the part overlapping head is copied over it. first must not be greater
// than last, or the unsigned length wraps around; the model server answers 416 before it gets that
// far.
std::string ModelFile::range(uint64_t first, uint64_t last) const {
  std::string out(static_cast<size_t>(last - first + 1), '\0');
  if (first < head.size()) {
    const uint64_t stop = std::min<uint64_t>(last + 1, head.size());
    std::memcpy(out.data(), head.data() + first, static_cast<size_t>(stop - first));
  }
  return out;
}

bool ModelFile::write_sparse(const fs::path& path) const {
  fs::create_directories(path.parent_path());
  {
    // The inner block closes the stream, which flushes head to disk, before the file is resized
    // below.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    if (!out) return false;
  }
  std::error_code ec;
  // Growing the file fills it with zeros, which is the same padding that lite_file() hashed. On
  // file systems with sparse files the padding takes up hardly any disk space.
  fs::resize_file(path, size, ec);
  return !ec;
}

namespace {

// local-lite's file: head padded with zeros to the tier's size, with the
// hashes the manifest gives for it.
ModelFile lite_file(std::string head) {
  // head must not be longer than kLiteBytes, because the hashes cover exactly that many bytes.
  // make_recogniser_lite_model() checks this before it calls.
  ModelFile m;
  m.head = std::move(head);
  m.size = kLiteBytes;
  m.name = "ql-local-lite-v1.bin";
  Sha256 whole;
  add_padded(whole, m.head, 0, m.size);
  m.sha256 = whole.hex();
  // The hash of a full chunk of nothing but padding, computed once and then reused. With a head
  // under 16 MiB only chunks 0, 1 and 28 are hashed here, and chunks 2 to 27 copy the result of
  // chunk 1.
  std::string zero_chunk;
  for (uint64_t first = 0; first < m.size; first += kChunkBytes) {
    const uint64_t end = std::min(m.size, first + kChunkBytes);
    // The length is part of the test because the last chunk is shorter, so its hash differs from
    // that of a full chunk of zeros.
    const bool zeros = first >= m.head.size() && end - first == kChunkBytes;
    if (zeros && !zero_chunk.empty()) {
      m.chunk_sha256.push_back(zero_chunk);
      continue;
    }
    Sha256 h;
    add_padded(h, m.head, first, end);
    m.chunk_sha256.push_back(h.hex());
    if (zeros) zero_chunk = m.chunk_sha256.back();
  }
  return m;
}

}  // namespace

// Makes a small model whose table of next tokens spells out one fixed sentence, so a test knows
// the transcript in advance. Returns nullopt when the vocabulary is missing, the tokenizer cannot
// be loaded or encode the sentence, or the model file cannot be written.
std::optional<ModelFile> make_lite_model(const fs::path& scratch) {
  const auto vocab = shared_data_dir() / "whisper" / "multilingual.tiktoken";
  if (!fs::exists(vocab)) return std::nullopt;
  orlay::Tokenizer tok;
  if (!whisper_test::load_tokenizer(kVocab, scratch, tok)) return std::nullopt;
  // The leading space belongs to the first word's token. The transcript stored at the end leaves
  // it out.
  const std::string spoken = " And so my fellow Americans";
  std::vector<int32_t> words;
  if (tok.encode(spoken, words) != ORLAY_OK || words.empty()) return std::nullopt;

  whisper_test::ChainFixture chain(kVocab);
  const auto& fx = chain.fx;
  // The timestamp tokens follow directly after the no-timestamps token and step by 0.02 s, so
  // ts_begin is <|0.00|> and ts_begin + 50 is <|1.00|>.
  const int32_t ts_begin = fx.no_timestamps() + 1;
  // The start token's row picks English; after the task token the segment
  // <|0.00|> words <|1.00|> follows, then the end.
  chain.next[fx.sot()] = tok.token_to_id("<|en|>");
  std::vector<int32_t> seq = {fx.transcribe(), ts_begin};
  seq.insert(seq.end(), words.begin(), words.end());
  seq.push_back(ts_begin + 50);
  seq.push_back(fx.eot());
  // Links each token to the one after it. There is a single successor per token, so a sentence
  // that contains the same token twice would overwrite the earlier link and break the chain. Check
  // this when changing the sentence.
  for (size_t i = 0; i + 1 < seq.size(); ++i) chain.next[seq[i]] = seq[i + 1];
  const fs::path file = scratch / "lite.gguf";
  if (!chain.write(file)) return std::nullopt;

  ModelFile m = lite_file(read_file(file));
  m.transcript = spoken.substr(1);
  return m;
}

fs::path recogniser_dir() { return shared_data_dir() / "models" / "gigaam-espeak"; }

// Wraps the recogniser's own model file as the lite tier's file, padded to the same size.
// transcript is not filled in, because what this model says depends on the audio.
std::optional<ModelFile> make_recogniser_lite_model() {
  const fs::path file = recogniser_dir() / "model.gguf";
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // The padding never shortens the file; a larger one is not this model.
  if (ec || size == 0 || size > kLiteBytes) return std::nullopt;
  std::string head = read_file(file);
  // read_file() does not report errors, so a short read shows only as a length that differs from
  // the size on disk.
  if (head.size() != size) return std::nullopt;
  return lite_file(std::move(head));
}

// The samples of a 16 kHz mono 16-bit WAV file; none when it is not one.
std::vector<int16_t> read_wav_16k_mono(const fs::path& path) {
  const ql::rt::WavRead wav = ql::rt::read_take_wav(path);
  std::vector<int16_t> samples;
  if (!wav.ok()) return samples;
  samples.reserve(wav.samples.size());
  for (float v : wav.samples) samples.push_back(static_cast<int16_t>(v * 32768.0f));  // exact: v is s * 2^-15
  return samples;
}

// Same reader as read_wav_16k_mono(), but keeps the samples as floats, the form
// Recogniser::transcribe() takes. A file that cannot be read gives an empty vector, and
// transcribe() answers that with nullopt.
std::vector<float> read_take_samples(const fs::path& path) {
  ql::rt::WavRead wav = ql::rt::read_take_wav(path);
  if (!wav.ok()) return {};
  return std::move(wav.samples);
}

// Collects the clips that expected.json marks as exact, with their text and samples. A missing or
// malformed list gives an empty result.
std::vector<Sentence> exact_sentences() {
  const fs::path folder = recogniser_dir() / "dictation";
  const auto list = nlohmann::json::parse(read_file(folder / "expected.json"), nullptr, false);
  std::vector<Sentence> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object() || item.value("exact", false) != true) continue;
    Sentence s;
    s.clip = item.value("wav", "");
    s.text = item.value("text", "");
    s.samples = read_wav_16k_mono(folder / s.clip);
    // One unusable entry empties the whole result instead of being skipped, so a test cannot pass
    // on a quietly shortened list.
    if (s.clip.empty() || s.text.empty() || s.samples.empty()) return {};
    out.push_back(std::move(s));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The engine outside the program

Recogniser::Recogniser(const fs::path& model) {
  // A failed load leaves model_ null. The object can still be used, and every transcribe() then
  // returns nullopt.
  if (orlay_model_load_file(model.c_str(), nullptr, &model_) != ORLAY_OK) model_ = nullptr;
}

Recogniser::~Recogniser() {
  // The sessions were created from the model, so they are freed before it.
  for (auto& [threads, session] : sessions_) orlay_session_free(session);
  if (model_) orlay_model_free(model_);
}

// Runs the samples through a session with the given number of threads. Sessions are kept per
// thread count, so only the first call for a count pays for creating one. seconds covers the run
// alone, without that setup; it is also set when the run fails, but left untouched when there is
// no model, no audio or no session.
std::optional<std::string> Recogniser::transcribe(const std::vector<float>& samples, int threads, double* seconds) {
  if (!model_ || samples.empty()) return std::nullopt;
  orlay_session*& session = sessions_[threads];
  if (!session) {
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = threads;
    if (orlay_session_init(model_, &sp, &session) != ORLAY_OK) {
      // Removes the empty slot that the lookup created, so the destructor does not meet a null
      // session and a later call tries again.
      sessions_.erase(threads);
      return std::nullopt;
    }
  }
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const auto start = Clock::now();
  const orlay_status status = orlay_run(session, samples.data(), static_cast<int>(samples.size()), &rp);
  if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != ORLAY_OK) return std::nullopt;
  const char* text = orlay_result_text(session);
  return std::string(text ? text : "");
}

// ---------------------------------------------------------------------------
// The microphone

Microphone::Microphone(const ql::engine::platform::linux_pulse::PrivatePulse& pulse, const fs::path& folder,
                       std::vector<int16_t> speech)
    : speech_(std::make_shared<const std::vector<int16_t>>(std::move(speech))) {
  const fs::path fifo = folder / "mic.fifo";
  // The module creates the pipe and opens its reading end, so it has to be loaded before the open
  // below.
  if (!pulse.load_module("module-pipe-source", "source_name=mic file=" + fifo.string() +
                                                   " format=s16le rate=16000 channels=1 "
                                                   "source_properties=device.description=Microphone")) {
    reason_ = "the pipe source could not be loaded";
    return;
  }
  // A non-blocking open for writing fails at once when nobody has the pipe open for reading, where
  // a blocking one would hang. The flag also makes later writes fail with EAGAIN on a full pipe,
  // which write_block() relies on.
  fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    reason_ = "the pipe source's pipe cannot be opened";
    return;
  }
  // A small pipe holds little stale audio when a stream opens.
  ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  ready_ = true;
  feeder_ = std::thread([this] { feed(); });
}

Microphone::~Microphone() {
  // The flag comes first so the feeder leaves its loop, and the descriptor is closed only after
  // the join because the feeder writes to it until then. A write waiting for room notices the flag
  // after at most one 500 ms poll.
  stop_ = true;
  if (feeder_.joinable()) feeder_.join();
  if (fd_ >= 0) ::close(fd_);
}

void Microphone::speak(bool on) {
  // Numbers each change from silence to speech; a repeated speak(true) counts nothing. The number
  // goes up before speaking_ is set, so the feeder finds the new number when it sees the change.
  if (on && !speaking_) ++asked_;
  speaking_ = on;
}

// Waits until the feeder has written the last sample of the latest speech into the pipe. Ending
// the speech with speak(false) before that leaves spoken_ behind asked_, and the wait runs to its
// limit.
bool Microphone::wait_spoken(std::chrono::milliseconds limit) {
  return eventually([&] { return spoken_ == asked_; }, limit);
}

bool Microphone::write_block(const std::vector<int16_t>& block, bool speaking) {
  // Speech retries on a full pipe for up to 10 s, or until the microphone stops. Silence gives up
  // at the first EAGAIN.
  const auto give_up = Clock::now() + 10s;
  for (;;) {
    if (speaking) {
      pollfd writable{fd_, POLLOUT, 0};
      ::poll(&writable, 1, 500);
    }
    // A block is 640 bytes, below the size up to which Linux writes to a pipe whole or not at all.
    // Any result that is not an error therefore means the complete block went in, and no remainder
    // has to be tracked.
    const ssize_t n = ::write(fd_, block.data(), block.size() * 2);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !speaking || stop_ || Clock::now() > give_up) return false;
  }
}

// Takes effect at the next start of speech. A speech already running keeps its own pointer to the
// old samples, so they stay alive and unchanged until the feeder lets go of them.
void Microphone::set_speech(std::vector<int16_t> speech) {
  auto next = std::make_shared<const std::vector<int16_t>>(std::move(speech));
  std::lock_guard lock(speech_mutex_);
  speech_ = std::move(next);
}

void Microphone::feed() {
  // 20 ms blocks on a fixed schedule, as a sound card delivers them.
  constexpr size_t kBlock = 320;
  // 320 samples at 16 kHz are 20 ms, the same step by which the schedule advances.
  std::vector<int16_t> block(kBlock);
  size_t at = 0;
  bool was_speaking = false;
  uint64_t take = 0;
  std::shared_ptr<const std::vector<int16_t>> speech;
  auto next = Clock::now();
  while (!stop_) {
    const bool speaking = speaking_;
    // At the start of a speech the position, the number and the samples are taken together. From
    // here on set_speech() and a later speak() cannot change what this speech plays.
    if (speaking && !was_speaking) {
      at = 0;
      take = asked_;
      std::lock_guard lock(speech_mutex_);
      speech = speech_;
    }
    was_speaking = speaking;
    for (size_t i = 0; i < kBlock; ++i) {
      // Past the end of the samples the block is filled with silence while at keeps counting. A
      // speech of 1000 samples ends in the fourth block: 40 samples of speech, 280 zeros, and at
      // stands at 1280.
      block[i] = speaking && at < speech->size() ? (*speech)[at] : 0;
      if (speaking) ++at;
    }
    // The daemon reads only while a stream records: a full pipe drops the
    // block, as a sound card overruns. Speech goes to a running recording,
    // so a daemon slow to read on a busy machine is waited for instead of
    // losing words.
    const bool written = write_block(block, speaking);
    // EAGAIN means the block was dropped on a full pipe and the feeder goes on. Other errors will
    // not clear up by themselves, so the thread ends.
    if (!written && errno != EAGAIN && errno != EINTR) return;
    if (speaking && written && at >= speech->size()) spoken_ = take;
    // The schedule advances from its own last value, not from the current time. After a wait for
    // the daemon the sleeps return at once until the feeder has caught up.
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
}

// ---------------------------------------------------------------------------
// The page link

PageLink::PageLink(const fs::path& socket_path) : path_(socket_path) {
  // Listens from construction on, so the program can connect as soon as it starts. If bind or
  // listen fails, listen_fd_ becomes -1 and wait_connected() returns false.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 1) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

PageLink::~PageLink() {
  // The shutdown wakes the reader out of recv(). The descriptor is closed only after the join, so
  // its number cannot be reused while the thread still reads from it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Accepts a single connection and starts its reader; once connected, later calls return true
// straight away. It must succeed before call(), which otherwise returns nullopt.
bool PageLink::wait_connected(std::chrono::milliseconds limit) {
  if (fd_ >= 0) return true;
  if (listen_fd_ < 0) return false;
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  reader_ = std::thread([this] { read_loop(); });
  return true;
}

// Splits the stream into lines of JSON. Lines with an "event" go to events_ in order of arrival,
// and lines with an unsigned "id" go to answers_, where call() is waiting. Anything else is
// dropped.
void PageLink::read_loop() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // One read may bring several lines or only part of one. Complete lines are taken off the
    // front, and an unfinished rest waits in pending for the next read.
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      nlohmann::json line = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
      std::lock_guard lock(mutex_);
      if (line.is_object() && line.contains("event")) events_.push_back(std::move(line));
      else if (line.is_object() && line.contains("id") && line["id"].is_number_unsigned()) {
        const uint64_t id = line["id"].get<uint64_t>();
        answers_[id] = std::move(line);
      }
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Wakes every call() still waiting, so that a program that died ends the wait at once and not at
  // its time limit.
  closed_ = true;
  changed_.notify_all();
}

// Sends one command and waits for the answer with the same id. nullopt means the link failed or no
// answer came in time; an answer that reports an error is returned like any other, so callers
// check its "ok" as well.
std::optional<nlohmann::json> PageLink::call(const std::string& cmd, nlohmann::json args, const std::string& window,
                                             std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  const std::string line =
      nlohmann::json{{"id", id}, {"window", window}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
  // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would end the test
  // process.
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return closed_ || answers_.count(id) > 0; })) return std::nullopt;
  // The wait also ends when the link closes. An answer that arrived before that is still found and
  // returned.
  auto it = answers_.find(id);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

std::vector<nlohmann::json> PageLink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// ---------------------------------------------------------------------------
// The test's own X client

XSide::XSide(const std::string& display) {
  conn_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect() returns an object even on failure, and that object still has to be released. A
  // null conn_ afterwards marks the client as unusable.
  if (xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    conn_ = nullptr;
    return;
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  window_ = xcb_generate_id(conn_);
  // This window is never mapped. It exists to be the requestor in clipboard_text(), since a
  // selection is delivered to a window's property.
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_flush(conn_);
}

XSide::~XSide() {
  if (conn_) xcb_disconnect(conn_);
}

uint32_t XSide::atom(const char* name) {
  auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                  nullptr);
  const uint32_t a = r ? r->atom : static_cast<uint32_t>(XCB_ATOM_NONE);
  free(r);
  return a;
}

// Sends a key event through the XTEST extension. It takes the hardware keycode, not a key symbol.
void XSide::key(uint8_t keycode, bool press) {
  xcb_test_fake_input(conn_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // The reply itself is not needed. The server handles a client's requests in order, so once it
  // arrives the key event has been processed, and a sleep after key() starts from that point.
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

// Sets both the root property that a window manager would maintain and the real input focus, so
// the two name the same window. The round trip at the end makes the change effective before
// returning.
void XSide::activate(uint32_t window) {
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                      &window);
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

// Asks the clipboard's owner to convert its content to UTF-8 and store it in a property of
// window_, then reads it from there. nullopt covers a refusal, an empty clipboard and an owner
// that does not answer within 5 s.
std::optional<std::string> XSide::clipboard_text() {
  const uint32_t prop = atom("E2E_CLIPBOARD");
  xcb_convert_selection(conn_, window_, atom("CLIPBOARD"), atom("UTF8_STRING"), prop, XCB_CURRENT_TIME);
  xcb_flush(conn_);
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    xcb_generic_event_t* ev = xcb_poll_for_event(conn_);
    if (!ev) {
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    // The top bit marks an event sent by another client, which is how the owner's answer arrives.
    // The mask removes it: 159 & 0x7F is 31, the code of SelectionNotify.
    const bool notify = (ev->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
    const bool refused = notify && reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property == XCB_ATOM_NONE;
    free(ev);
    if (!notify) continue;
    if (refused) return std::nullopt;
    // The 1 deletes the property along with the read, leaving it clear for the next request. The
    // length counts 4-byte units, so up to 4 MiB is returned.
    auto* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 1, window_, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    if (!r) return std::nullopt;
    std::string text(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<size_t>(xcb_get_property_value_length(r)));
    free(r);
    return text;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Helper processes

bool LineProcess::start(const std::vector<std::string>& args) {
  if (!ql::engine::platform::linux_x11::start(child_, args, true)) return false;
  reader_ = std::thread([this] {
    for (;;) {
      std::string line;
      char c;
      ssize_t n;
      while ((n = ::read(child_.out, &c, 1)) == 1 && c != '\n') line += c;
      // End of output with nothing collected ends the thread. A last line without a newline is
      // still stored, and the next pass then stops here. An empty line in the middle is kept,
      // because n is 1 for it.
      if (n != 1 && line.empty()) break;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(std::move(line), Clock::now());
      changed_.notify_all();
    }
  });
  return true;
}

// The child is ended and reaped before the join, because the reader only stops when the child's
// output reaches its end.
LineProcess::~LineProcess() {
  if (child_.hold >= 0) {
    ::close(child_.hold);
    child_.hold = -1;
  }
  if (child_.pid > 0) {
    ::kill(child_.pid, SIGTERM);
    ::waitpid(child_.pid, nullptr, 0);
    child_.pid = -1;
  }
  if (reader_.joinable()) reader_.join();
}

// Searches all lines since the start, including those that came before the call, and returns the
// earliest match. Asking twice for the same prefix gives the same line, so use lines() or
// line_times() to detect a repeat.
std::optional<std::string> LineProcess::wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& [line, at] : lines_) {
      if (line.rfind(prefix, 0) == 0) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> LineProcess::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [line, at] : lines_) out.push_back(line);
  return out;
}

std::vector<Clock::time_point> LineProcess::line_times(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<Clock::time_point> out;
  for (const auto& [line, at] : lines_)
    if (line.rfind(prefix, 0) == 0) out.push_back(at);
  return out;
}

// ---------------------------------------------------------------------------
// The program's processors

ProcessorPair::ProcessorPair() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  // With fewer than two processors list_ stays empty, and spawn_program() then starts the program
  // without pinning it.
  if (cpus.size() < 2) return;
  std::vector<std::string> pairs;
  // Pairs come from the processors this process may use, not from all in the machine. With 0, 1,
  // 2, 3 and 4 allowed they are "0,1" and "2,3", and the odd one is left out.
  for (size_t i = 0; i + 1 < cpus.size(); i += 2)
    pairs.push_back(std::to_string(cpus[i]) + "," + std::to_string(cpus[i + 1]));
  // A free pair, else the next to come free; after the wait the first pair is
  // shared rather than the test given up.
  const bool got = eventually(
      [&] {
        for (const auto& pair : pairs) {
          const fs::path file = fs::temp_directory_path() / ("ql-e2e-processors-" + pair + ".lock");
          // The lock belongs to the open file, so it lasts until the descriptor is closed or the
          // process ends, even by a crash. Close-on-exec matters: a child that inherited the
          // descriptor would keep the pair locked after the test.
          const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
          if (fd < 0) continue;
          if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock_ = fd;
            list_ = pair;
            return true;
          }
          ::close(fd);
        }
        return false;
      },
      300s);
  if (!got) list_ = pairs.front();
}

ProcessorPair::~ProcessorPair() {
  if (lock_ >= 0) ::close(lock_);
}

// ---------------------------------------------------------------------------
// The world

World::World() {
  std::random_device rd;
  root_ = fs::temp_directory_path() / ("ql-e2e-" + std::to_string(rd()));
  for (const char* sub : {"program", "home", "data", "config", "run", "tmp", "scratch"})
    fs::create_directories(root_ / sub);
  // The runtime folder has to be accessible to its owner only, as the XDG base directory rules
  // require.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  fs::copy_file(QL_DESKTOP_BINARY, root_ / "program" / "Quillora");
  fs::copy_file(QL_LOCAL_BINARY, root_ / "program" / "ql-local");
  // Created after the run folder, which holds its socket, and before any launch, so that the
  // program finds a listener.
  page_ = std::make_unique<PageLink>(root_ / "run" / "page.sock");
}

World::~World() {
  (void)stop_program();
  // Opens the gate before the server is destroyed, so a request held in Gate::pass() does not wait
  // out its minute. The program has already been stopped by then, and the microphone goes before
  // the daemon it feeds.
  hold_model_file(false);
  page_.reset();
  mic_.reset();
  pulse_.reset();
  x_.reset();
  server_.reset();
  // QL_E2E_KEEP=1 keeps the folders, logs and program output of a run.
  const char* keep = std::getenv("QL_E2E_KEEP");
  std::error_code ec;
  if (!keep || std::string(keep) != "1") fs::remove_all(root_, ec);
}

// Like the other start_ methods, returns an empty string on success and otherwise the reason,
// which tests show when they skip.
std::string World::start_x() {
  ql::engine::platform::linux_x11::start_xvfb(xvfb_, display_);
  if (display_.empty()) return "Xvfb cannot start here";
  x_ = std::make_unique<XSide>(display_);
  if (!x_->ok()) return "the test cannot connect to its Xvfb";
  return {};
}

std::string World::start_pulse(std::vector<int16_t> speech) {
  pulse_ = std::make_unique<ql::engine::platform::linux_pulse::PrivatePulse>();
  if (!pulse_->ready()) return "PulseAudio cannot start here: " + pulse_->reason();
  const auto wav = shared_data_dir() / "speech" / "jfk_16k.wav";
  // Without samples from the caller, the microphone speaks the shared speech clip.
  if (speech.empty()) speech = read_wav_16k_mono(wav);
  if (speech.empty()) return "shared data missing: " + wav.string();
  mic_ = std::make_unique<Microphone>(*pulse_, root_ / "scratch", std::move(speech));
  if (!mic_->ready()) return mic_->reason();
  if (!pulse_->set_default_source("mic")) return "the pipe source cannot become the default source";
  return {};
}

// Lets a test hold back the model file while its download is under way. The test's thread changes
// held, and the server's threads wait on it in pass().
struct World::Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;

  // Waits while held; a test that never releases lets requests through
  // after a minute rather than leaving the server's threads behind.
  void pass() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return !held; });
  }
};

void World::hold_model_file(bool held) {
  // There is no gate before start_model_server(), and the call then does nothing. Each start makes
  // a new gate that is open.
  if (!model_gate_) return;
  std::lock_guard lock(model_gate_->mutex);
  model_gate_->held = held;
  model_gate_->changed.notify_all();
}

// Serves a signed manifest and the model file over HTTPS. It has to run before launch(), since
// program_env() passes on the server's address, the public key and the certificate file only if
// the server exists.
std::string World::start_model_server(const ModelFile& model) {
  server_ = std::make_unique<quillora::testing::HttpsTestServer>();
  quillora::updates::testing::TemporaryKeys keys;
  const std::string key_file = keys.public_key_text();
  // Takes the second line of the key text, without its newline. For "a\nb\n" line is 2 and the
  // length is 3 - 2, which gives "b".
  const size_t line = key_file.find('\n') + 1;
  model_key_ = key_file.substr(line, key_file.find('\n', line) - line);
  const std::string base = server_->base_url() + "/models/quillora";
  const std::string file_path = "/models/quillora/v1/" + model.sha256 + "/" + model.name;
  const nlohmann::json manifest = {
      {"schema", 1},
      {"keyId", "ql-models-e2e"},
      {"sequence", 1},
      {"expiresAt", "2030-01-01T00:00:00Z"},
      {"files",
       nlohmann::json::array({{{"id", "lite-v1"},
         {"name", model.name},
         {"url", base + "/v1/" + model.sha256 + "/" + model.name},
         {"bytes", model.size},
         {"sha256", model.sha256},
         {"chunkBytes", kChunkBytes},
         {"chunkSha256", model.chunk_sha256}}})}};
  // The same string is served and signed. Dumping the manifest a second time after a change would
  // leave the signature not matching the served bytes.
  const std::string text = manifest.dump();
  server_->route("/models/quillora/manifest.json", quillora::testing::ScriptedAnswer::json(200, text));
  server_->route("/models/quillora/manifest.json.sig",
                 quillora::testing::ScriptedAnswer{200, keys.sign(text, false), {}, 0, {}, false});
  // A copy: the server may still answer while the caller's model is gone.
  auto served = std::make_shared<const ModelFile>(model);
  model_gate_ = std::make_shared<Gate>();
  server_->set_fallback([served, file_path, gate = model_gate_](const quillora::testing::RecordedRequest& r) {
    using quillora::testing::ScriptedAnswer;
    if (r.path != file_path) return ScriptedAnswer::json(404, "");
    gate->pass();
    const std::string range = r.header("Range").value_or("");
    // last is inclusive. "bytes=100-" runs to the end of the file, "bytes=0-16777215" is exactly
    // the first chunk, and an end beyond the file is cut back to its last byte. A start beyond the
    // end gets 416.
    uint64_t first = 0, last = served->size - 1;
    if (range.rfind("bytes=", 0) == 0) {
      const size_t dash = range.find('-');
      first = std::stoull(range.substr(6, dash - 6));
      if (dash + 1 < range.size()) last = std::min<uint64_t>(last, std::stoull(range.substr(dash + 1)));
      if (first > last) return ScriptedAnswer::json(416, "");
      return ScriptedAnswer{206, served->range(first, last), {}, 0, {}, false};
    }
    // Without a range the whole padded file is built in memory for the answer.
    return ScriptedAnswer{200, served->range(first, last), {}, 0, {}, false};
  });
  return {};
}

std::string World::start_wayland() {
  const std::string socket = "wayland-ql-e2e";
  std::vector<std::string> args = {"weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0",
                                   "--no-config"};
  // This process's environment with weston's own runtime folder.
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (root_ / "run").string()};
  // The inherited value is left out because a variable listed twice would make it unclear which
  // one applies. The socket then appears in the run folder, which the program also gets as its
  // runtime folder.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  // These pointers refer into the strings of env, so env must not grow or change after this point.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (!ql::engine::platform::linux_x11::start(weston_, args, false, false, envp.data())) {
    return "weston cannot start here";
  }
  if (!eventually([&] { return fs::exists(root_ / "run" / socket); }, 10s)) return "weston's headless compositor did not come up";
  wayland_ = socket;
  return {};
}

void World::write_settings(const std::string& tier) {
  const nlohmann::json settings = {
      {"schemaVersion", 1},
      {"revision", 1},
      {"general", {{"launchAtLogin", false}, {"startHidden", true}, {"recordingSounds", false}}},
      {"voice", {{"engine", "local"}, {"localTier", tier}, {"language", "auto"}, {"techTerms", false}}},
      {"updates", {{"autoCheck", false}}},
      {"onboarding", {{"step", 0}, {"completed", true}, {"skipped", false}}}};
  write_file(data() / "settings.json", settings.dump());
}

// F9 as push-to-talk is what say() presses, so changing it here means changing it there. F10 is
// bound only on request.
void World::write_bindings(bool toggle_on_f10) {
  nlohmann::json b = {{"schemaVersion", 1},
                      {"revision", 1},
                      {"pushToTalk", {{"kind", "key"}, {"code", "F9"}}},
                      {"pushToTalkAlternate", nullptr},
                      {"toggleRecording", nullptr},
                      {"showWidget", nullptr},
                      {"mouseExtraModifiers", true}};
  if (toggle_on_f10) b["toggleRecording"] = {{"kind", "key"}, {"code", "F10"}};
  write_file(data() / "bindings.json", b.dump());
}

// Writes a dictionary with a single active correction, replacing any earlier one. With "fellow"
// and "dear", the model's "And so my fellow Americans" is expected to arrive as "And so my dear
// Americans".
void World::write_dictionary(const std::string& heard, const std::string& preferred) {
  const nlohmann::json d = {{"schemaVersion", 1},
                            {"revision", 1},
                            {"entries",
                             nlohmann::json::array({{{"id", "0b7c6c9e-2f7e-4a53-9d0e-6a1f5e4c3b2a"},
                               {"kind", "correction"},
                               {"preferred", preferred},
                               {"aliases", nlohmann::json::array()},
                               {"heard", heard},
                               {"category", nullptr},
                               {"language", "any"},
                               {"active", true},
                               {"deleted", false},
                               {"revision", 1},
                               {"createdAt", "2026-01-01T00:00:00.000Z"},
                               {"updatedAt", "2026-01-01T00:00:00.000Z"}}})}};
  write_file(data() / "dictionary.json", d.dump());
}

void World::install_model(const ModelFile& model) { (void)model.write_sparse(data() / "models" / model.name); }

// Builds the environment from nothing instead of inheriting the test's, so the user's own
// settings, display and sound server do not leak in. Whatever is started after this call is
// unknown to the program.
std::vector<std::string> World::program_env(const ProgramOptions& options) const {
  std::vector<std::string> env = {
      "HOME=" + (root_ / "home").string(),
      "XDG_DATA_HOME=" + (root_ / "data").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
      "TMPDIR=" + (root_ / "tmp").string(),
      "PATH=/usr/bin:/bin",
      "QUILLORA_TEST_PAGE_TAP=" + page_->path().string(),
      "QUILLORA_TEST_SERVICE_STDERR=" + service_errors().string(),
  };
  // A sanitizer build's reports keep the options the test runs with (stacks, suppressions).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  if (options.with_x && !display_.empty()) env.push_back("DISPLAY=" + display_);
  if (!options.wayland_display.empty()) {
    env.push_back("WAYLAND_DISPLAY=" + options.wayland_display);
    env.push_back("GDK_BACKEND=wayland");
  }
  if (pulse_) env.push_back("PULSE_SERVER=" + pulse_->server());
  if (server_) {
    env.push_back("QUILLORA_TEST_MODEL_BASE=" + server_->base_url() + "/models/quillora");
    env.push_back("QUILLORA_TEST_MODEL_KEY=" + model_key_);
    env.push_back("QUILLORA_TEST_CA_FILE=" + server_->ca_file());
  }
  return env;
}

pid_t World::spawn_program(std::vector<std::string> args, std::vector<std::string> env) const {
  // taskset, when used, goes in front and replaces itself with the program, keeping the same pid.
  // waitpid() and the parent check in services() therefore work the same with and without it.
  args.insert(args.begin(), (root_ / "program" / "Quillora").string());
  // On two processors the service decodes on one thread: a busy machine
  // cannot stall it at the worker threads' meeting points.
  if (!options_.processors.empty()) args.insert(args.begin(), {"/usr/bin/taskset", "-c", options_.processors});
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = program_output().string();
  // Appending matters because a second instance from show_main_window() writes to the same file
  // and must not erase the first one's output.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // posix_spawn() does not search PATH, so argv[0] has to be a full path in both cases.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

pid_t World::launch(const ProgramOptions& options) {
  // Stored before spawning because spawn_program() reads the processors from options_, and
  // show_main_window() later reuses the same options.
  options_ = options;
  if (options_.processors.empty()) {
    // The pair is claimed once and kept as long as the World lives, so a relaunch runs on the same
    // processors without queueing again.
    if (!processors_) processors_ = std::make_unique<ProcessorPair>();
    options_.processors = processors_->list();
  }
  program_ = spawn_program(options.hidden ? std::vector<std::string>{"--hidden"} : std::vector<std::string>{},
                           program_env(options));
  return program_;
}

bool World::show_main_window() {
  const pid_t second = spawn_program({}, program_env(options_));
  if (second <= 0) return false;
  // The second instance hands over to the first and ends; one that hangs is killed.
  int status = 0;
  if (!eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 30s)) {
    ::kill(second, SIGKILL);
    ::waitpid(second, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Finds the program's direct children by name on every call, because a restarted service has a new
// pid. A killed child stays listed as a zombie until its parent reaps it, and those are left out.
std::vector<pid_t> World::services() const {
  std::vector<pid_t> out;
  for (const auto& p : processes())
    if (p.parent == program_ && p.name == "ql-local" && p.state != 'Z') out.push_back(p.pid);
  return out;
}

// Asks the program to end and returns its exit code, or 128 plus the signal number if a signal
// ended it, such as 139 for signal 11. nullopt means it was not running or had to be killed after
// 20 s.
std::optional<int> World::stop_program() {
  if (program_ <= 0) return std::nullopt;
  ::kill(program_, SIGTERM);
  std::optional<int> code;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(program_, &status, WNOHANG) != program_) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      20s);
  if (!code) {
    ::kill(program_, SIGKILL);
    ::waitpid(program_, nullptr, 0);
  }
  // Clearing the pid makes a second call harmless, so a test may stop the program itself before
  // the destructor does.
  program_ = -1;
  return code;
}

std::vector<nlohmann::json> World::log_records() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(log_file()));
  for (std::string line; std::getline(in, line);) {
    // The log may be read while the program is writing it. A line that is not complete JSON yet is
    // skipped here and picked up by a later call.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) out.push_back(std::move(record));
  }
  return out;
}

bool World::logged(const std::string& cat, const std::string& msg) const {
  for (const auto& r : log_records())
    if (r.value("cat", "") == cat && r.value("msg", "") == msg) return true;
  return false;
}

// Counts over the whole log. Comparing with a count taken earlier tells a new record from an old
// one, which logged() cannot do; say() uses it that way.
size_t World::count_logged(const std::string& cat, const std::string& msg) const {
  size_t n = 0;
  for (const auto& r : log_records())
    if (r.value("cat", "") == cat && r.value("msg", "") == msg) ++n;
  return n;
}

// Holds the push-to-talk key through one spoken text and returns the moment just after its
// release, for measuring what follows. nullopt means recording did not start within 10 s.
// start_x() and start_pulse() must have succeeded before.
std::optional<Clock::time_point> World::say(const std::vector<int16_t>& speech, std::chrono::milliseconds lead,
                                            std::chrono::milliseconds tail) {
  mic_->set_speech(speech);
  // Taken before the key goes down, so that records of earlier takes are not mistaken for this
  // one.
  const size_t started = count_logged("capture", "started");
  x_->key(kF9, true);
  const bool recording = eventually([&] { return count_logged("capture", "started") > started; }, 10s);
  if (recording) {
    std::this_thread::sleep_for(lead);
    mic_->speak(true);
    // 16 samples make a millisecond at 16 kHz, so 64000 samples are waited for 4000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(speech.size() / 16));
    // On a busy machine the daemon may read the speech later than it was
    // said: the key stays down until all of it is in.
    mic_->wait_spoken(30s);
    std::this_thread::sleep_for(tail);
  }
  // Released on the failing path too, so the key is not left held down for the next step.
  x_->key(kF9, false);
  const auto released = Clock::now();
  mic_->speak(false);
  if (!recording) return std::nullopt;
  return released;
}

// Judges records by words in their message alone, ignoring case, not by a level. allowed has to
// hold the exact message, in its original case.
std::vector<nlohmann::json> World::error_records(const std::set<std::string>& allowed) const {
  std::vector<nlohmann::json> out;
  for (const auto& r : log_records()) {
    std::string msg = r.value("msg", "");
    if (allowed.count(msg)) continue;
    std::string lower;
    for (char c : msg) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"fail", "error", "died", "crash", "invalid", "timeout", "timedout", "refused", "panic"}) {
      if (lower.find(word) != std::string::npos) {
        out.push_back(r);
        break;
      }
    }
  }
  return out;
}

nlohmann::json World::takes() const {
  auto j = nlohmann::json::parse(read_file(data() / "takes.json"), nullptr, false);
  // A missing or half-written file gives an empty object, so callers can poll with value() and
  // contains() while the program is still saving.
  return j.is_discarded() ? nlohmann::json::object() : j;
}

}  // namespace e2e
