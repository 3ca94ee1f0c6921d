/*
 * Supplies signed test data by running the external minisign program and reading the files it
 * writes. A key pair object owns two key files in a folder, and signing goes through two more
 * files there. The small helpers for processes, files and Base64 serve that class and the tests.
 * The last class ties a key pair to a temporary folder that disappears with it.
 */
#pragma once
// A throw-away minisign key pair made with the minisign tool, for signing
// test data in the prehashed and the legacy form.

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::updates::testing {

// Runs a program without a shell, so arguments need no quoting. execv() does not search PATH, so
// the first argument must be a path. Returns the exit code, or -1 if a signal ended the program.
inline int run_program(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv() fails. _exit() keeps the child from running the test program's exit
    // handlers and flushing its copied buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives an empty string when the file cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string encode_base64(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing NUL, which is dropped here: 3 bytes reserve 5 characters
  // and keep 4.
  out.resize(out.size() - 1);
  return out;
}

class MinisignKeys {
 public:
  explicit MinisignKeys(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    // -W makes a key without a password, so neither this call nor sign() waits for input. -f
    // replaces key files already there.
    if (run_program({QL_MINISIGN, "-G", "-f", "-W", "-q", "-p", pub(), "-s", sec()}) != 0) {
      throw std::runtime_error("minisign could not make a key pair");
    }
  }
  std::string public_key_text() const { return read_file(pub()); }

  // The signature file text for data; legacy selects the "Ed" form.
  std::string sign(const std::string& data, bool legacy, const std::string& trusted = "") const {
    // These names are the same for each call, so calls on one key pair must not overlap. Earlier
    // results stay good because the text is returned.
    auto file = folder_ / "data.bin";
    auto sig = folder_ / "data.minisig";
    write_file(file, data);
    std::vector<std::string> args = {QL_MINISIGN, "-S", "-s", sec(), "-m", file.string(), "-x", sig.string()};
    if (legacy) args.push_back("-l");
    if (!trusted.empty()) {
      args.push_back("-t");
      args.push_back(trusted);
    }
    if (run_program(args) != 0) throw std::runtime_error("minisign could not sign");
    return read_file(sig);
  }

 private:
  std::string pub() const { return (folder_ / "key.pub").string(); }
  std::string sec() const { return (folder_ / "key.sec").string(); }
  std::filesystem::path folder_;
};

// A temporary folder, removed with everything in it.
struct TemporaryFolder {
  TemporaryFolder() {
    char pattern[] = "/tmp/ql-keys-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("no temporary folder");
    path = made;
  }
  ~TemporaryFolder() {
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// A key pair in its own temporary folder, removed with it.
class TemporaryKeys : private TemporaryFolder, public MinisignKeys {
 public:
  // The folder is the first base, so it exists before the keys are made and is removed after their
  // object is gone.
  TemporaryKeys() : TemporaryFolder(), MinisignKeys(TemporaryFolder::path) {}
};

}  // namespace quillora::updates::testing
