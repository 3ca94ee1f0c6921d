/*
 * Reads and replaces whole JSON data files, treating the bytes on disk, the JSON text and the
 * parsed tree as separate steps. Loading runs from read_whole_file through parse_data_file_text,
 * which feeds a SAX handler; text that does not parse sends the file to move_aside, while a file
 * that could not be read stays where it is. Saving renders the complete text first, writes it to a
 * temporary sibling, flushes it and renames it over the target. That order matters: until the
 * rename, every failure leaves the target as it was. Failures come back as errno values, outcomes
 * or IoResult.
 */
#include "store/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "runtime/json_strict.h"
#include "runtime/unique_fd.h"

namespace quillora::store {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Escapes one key for use in a JSON pointer: "a/b~c" becomes "a~1b~0c". Working character by
// character keeps the "~" of an inserted "~1" from being escaped again.
std::string escape_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Builds the document from nlohmann's SAX events so that nesting depth and
// duplicate keys can be seen, which its own DOM parser hides.
class DocumentBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit DocumentBuilder(JsonDocument& doc) : doc_(doc) {}

  // Scalar events all go through add, whose pointer is never null, so they return true and the
  // parser goes on. A false from any handler stops the parse.
  bool null() { return add(json(nullptr)) != nullptr; }
  bool boolean(bool v) { return add(json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return add(json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return add(json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return add(json(v)) != nullptr; }
  bool string(string_t& v) { return add(json(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::object()); }
  bool key(string_t& k) {
    // A key event comes only inside an open object, so the stack is not empty here.
    Frame& top = stack_.back();
    // insert copies k, so it has to come before the move below. The object's pointer goes into a
    // set, so a key given three times still lists the object once.
    if (!top.keys.insert(k).second) doc_.objects_with_duplicate_keys.insert(top.pointer);
    top.key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool too_deep() const { return too_deep_; }

 private:
  // One open container. node points into the tree under doc_.value and stays valid because only
  // the innermost container grows: a parent array cannot reallocate until its open child has been
  // popped.
  struct Frame {
    json* node;
    std::string pointer;
    std::set<std::string> keys;
    std::string key;
    size_t next_index = 0;
  };

  bool open(json container) {
    // stack_.size() + 1 is the level the new container would have. With 127 containers open the
    // next would be level 128, which is refused, so 127 levels are the most that pass.
    if (stack_.size() + 1 >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    // Taken before add, which advances next_index: the first container in the array at "/a" must
    // get "/a/0", not "/a/1".
    std::string pointer = child_pointer();
    json* node = add(std::move(container));
    if (node == nullptr) return false;
    stack_.push_back(Frame{node, std::move(pointer), {}, {}, 0});
    return true;
  }

  std::string child_pointer() const {
    if (stack_.empty()) return "";
    const Frame& top = stack_.back();
    if (top.node->is_array()) return top.pointer + "/" + std::to_string(top.next_index);
    return top.pointer + "/" + escape_pointer_token(top.key);
  }

  json* add(json value) {
    // No open container means this is the top-level value itself.
    if (stack_.empty()) {
      doc_.value = std::move(value);
      return &doc_.value;
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(value));
      ++top.next_index;
      return &top.node->back();
    }
    // operator[] finds the member or creates a null one. Replacing an earlier container here
    // leaves no frame pointing into it, since its frame was popped when it closed.
    json& slot = (*top.node)[top.key];
    slot = std::move(value);  // a repeated key keeps its last value
    return &slot;
  }

  JsonDocument& doc_;
  std::vector<Frame> stack_;
  bool too_deep_ = false;
};

// rename() that never replaces an existing file.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  // Only errors that mean the flag or the call is unsupported lead to the fallback. Others are
  // returned as they are, and move_aside relies on EEXIST to try its next name.
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
  // The file system cannot refuse to replace: check first (a narrow race remains).
  struct stat st;
  // lstat does not follow links, so even a dangling link counts as a taken name.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}


// Names a file in the same folder as path, which keeps a later rename within one directory. A bare
// "a.json" gives a bare name, relative to the working directory.
fs::path sibling(const fs::path& path, const std::string& name) {
  return path.has_parent_path() ? path.parent_path() / name : fs::path(name);
}

// write may take fewer bytes than asked, so the loop goes on from done until all are written; a
// call interrupted by a signal is simply repeated. Empty text writes nothing and succeeds.
IoResult write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure_from_errno(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Creates the temporary file exclusively: a leftover file, or a link planted
// at its name, is removed (never followed) and the file made anew.
int create_temp(const fs::path& tmp, ql::rt::UniqueFd& fd, mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw >= 0) {
      fd.reset(raw);
      return 0;
    }
    // Only a taken name is worth a second try. ENOENT from unlink means that somebody else has
    // already removed the file, so the name is free again.
    if (errno != EEXIST) return errno;
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno;
  }
  return EEXIST;
}

template <typename Json>
IoResult write_document(const fs::path& path, const Json& document) {
  struct stat st;
  // Checked here as well as in write_text_atomically, so that a link is refused before the
  // document is rendered.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return IoFailure{"PermissionDenied", "refusing to replace a symbolic link"};
  std::string text;
  // Rendering throws on strings that are not UTF-8. It happens before any file is opened, so such
  // a document leaves the disk untouched.
  try {
    text = pretty_json_text(document);
  } catch (const std::exception& e) {
    return IoFailure{"Other", e.what()};
  }
  return write_text_atomically(path, text, kPrivateFileMode);
}

}  // namespace

ReadOutcome read_whole_file(const fs::path& path, uint64_t max_bytes) {
  ReadOutcome out;
  // Non-blocking so that a FIFO at the path cannot hang the load.
  ql::rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    out.error = errno;
    out.reason = std::strerror(out.error);
    return out;
  }
  // Asks about the open descriptor, not the path, so the checks below hold for the very file that
  // is read even if the path is replaced meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    out.error = errno;
    out.reason = std::strerror(out.error);
    return out;
  }
  // Opening a folder read-only succeeds, so it has to be recognised here.
  if (S_ISDIR(st.st_mode)) {
    out.error = EISDIR;
    out.reason = "a folder has the file's name";
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = EINVAL;
    out.reason = "not a regular file";
    return out;
  }
  const auto too_large = [&] {
    out.error = EFBIG;
    out.reason = "the file is larger than " + std::to_string(max_bytes) + " bytes";
  };
  // Refuses by size before the buffer is allocated.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    too_large();
    return out;
  }
  out.bytes.resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  // Reads until read returns 0, not until st_size bytes have come, since the file may change size.
  // A 10-byte file fills its buffer, gets 4096 more bytes of room, reads 0 and is cut back to 10.
  // An empty file gets its first room the same way.
  for (;;) {
    if (filled == out.bytes.size()) {
      if (out.bytes.size() > max_bytes) {  // grew while we read it
        out.bytes.clear();
        too_large();
        return out;
      }
      out.bytes.resize(out.bytes.size() + 4096);
    }
    const ssize_t n = ::read(fd.get(), out.bytes.data() + filled, out.bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      out.reason = std::strerror(out.error);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.bytes.resize(filled);
  // Catches growth that ended inside the last added block: with a limit of 100, a file that grew
  // from 100 to 150 bytes never fills the 4196-byte buffer and is only noticed here.
  if (filled > max_bytes) {
    out.bytes.clear();
    too_large();
  }
  return out;
}

std::optional<JsonDocument> parse_data_file_text(std::string_view text) {
  // nlohmann's parser would skip a byte-order mark silently, so it has to be refused beforehand.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::nullopt;
  if (!ql::rt::is_valid_utf8(text)) return std::nullopt;
  JsonDocument doc;
  DocumentBuilder builder(doc);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  // After a failure doc may hold a half-built tree, so it is dropped and never handed out.
  if (!ok || builder.too_deep()) return std::nullopt;
  return doc;
}

std::string pretty_json_text(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::strict);
}

// Same format, but with the keys in the order in which they were inserted.
std::string pretty_json_text(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

uint64_t now_unix_ms(const ql::rt::Clock& clock) {
  const int64_t ms = clock.now_unix_ms();
  // Casting a negative time directly would turn -1 into 18446744073709551615.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

MoveAside move_aside(const fs::path& path, std::string_view tag, const ql::rt::Clock& clock) {
  MoveAside out;
  if (!path.has_filename()) {
    out.result = IoFailure{"InvalidInput", "no file name"};
    return out;
  }
  const std::string base =
      ql::rt::to_valid_utf8(path.filename().string())  // names are bytes, quarantine names text
 + "." + std::string(tag) + "-" + std::to_string(now_unix_ms(clock));
  // Tries the plain name, then "-1" to "-999". With tag "corrupt" at 1700000000000, settings.json
  // becomes "settings.json.corrupt-1700000000000", then "settings.json.corrupt-1700000000000-1".
  // When all 1000 names are taken, the result is EEXIST and the file stays.
  for (int n = 0; n < 1000; ++n) {
    const fs::path target = sibling(path, n == 0 ? base : base + "-" + std::to_string(n));
    const int e = rename_no_replace(path, target);
    if (e == 0) {
      out.moved_to = target;
      return out;
    }
    if (e != EEXIST) {
      out.result = io_failure_from_errno(e);
      return out;
    }
  }
  out.result = io_failure_from_errno(EEXIST);
  return out;
}

JsonFileLoad load_json_file(const fs::path& path, const ql::rt::Clock& clock, const LoadOptions& options) {
  JsonFileLoad load;
  ReadOutcome read = read_whole_file(path, options.max_bytes);
  // Tested before the general error, since an absent file is a normal first start and carries no
  // reason.
  if (read.error == ENOENT) {
    load.outcome = JsonFileLoad::Outcome::Missing;
    return load;
  }
  if (read.error != 0) {
    load.outcome = JsonFileLoad::Outcome::Unreadable;
    load.reason = std::move(read.reason);
    return load;
  }
  if (auto doc = parse_data_file_text(read.bytes)) {
    load.outcome = JsonFileLoad::Outcome::Loaded;
    load.document = std::move(*doc);
    return load;
  }
  load.outcome = JsonFileLoad::Outcome::Corrupt;
  load.reason = "not valid JSON";
  MoveAside moved = move_aside(path, "corrupt", clock);
  // When the move fails, quarantine_path stays empty while the outcome is still Corrupt;
  // SaveGuard::after_load reads that pair as a damaged file still in place.
  if (moved.result.ok()) load.quarantine_path = std::move(moved.moved_to);
  return load;
}

IoResult write_json_atomically(const fs::path& path, const json& document) {
  return write_document(path, document);
}

IoResult write_json_atomically(const fs::path& path, const nlohmann::ordered_json& document) {
  return write_document(path, document);
}

IoResult write_text_atomically(const fs::path& path, std::string_view text, mode_t mode) {
  struct stat st;
  // rename would replace the link itself, not the file it points to, so links are refused.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return IoFailure{"PermissionDenied", "refusing to replace a symbolic link"};
  if (!path.has_filename()) return IoFailure{"InvalidInput", "no file name"};
  const fs::path tmp = sibling(path, path.filename().string() + ".tmp");
  ql::rt::UniqueFd fd;
  if (const int e = create_temp(tmp, fd, mode); e != 0) return io_failure_from_errno(e);
  // A failure here or in the flush returns with the target untouched. The temporary file may stay
  // behind; create_temp removes it at the next write.
  if (IoResult written = write_all(fd.get(), text); !written.ok()) return written;
  // The content has to reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd.get()) != 0) return io_failure_from_errno(errno);
  if (const int e = fd.close_checked(); e != 0) return io_failure_from_errno(e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return io_failure_from_errno(e);
  }
  // Makes the rename itself durable. The new file is already in place, so a failed folder flush
  // does not turn the save into a failure.
  sync_parent_dir(path);
  return {};
}

void sync_parent_dir(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  ql::rt::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  (void)::fsync(dir.get());
}

}  // namespace quillora::store
