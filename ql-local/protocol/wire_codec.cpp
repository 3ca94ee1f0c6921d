/*
 * Converts between lines of JSON and the typed requests and events of the service. On the way in,
 * parse_request parses the line strictly, then read_request picks the request type and pulls its
 * members through a Reader; a fault there is thrown as Unusable and ends as an empty result. On
 * the way out, serialize_event has write build the text with EventText and then checks its size.
 * Audio samples travel as base64 inside the JSON and have their own pair of functions. No state is
 * kept between calls.
 */
#include "protocol/wire_codec.h"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "runtime/base64.h"
#include "runtime/json_strict.h"

namespace ql::local {

using nlohmann::json;

namespace {

// The limit covers the whole line, so deep nesting inside an unknown member is refused too.
constexpr size_t kMaxJsonDepth = 64;

// Thrown for any fault in a member that is read. It carries no detail, since parse_request turns
// it into an empty result.
struct Unusable {};

// Reads the members of one object. Only the members asked for are looked at,
// so unknown members are ignored whatever they hold.
class Reader {
 public:
  // Keeps references to the object and the parse result, so both must outlive the reader. The
  // pointer is the place of obj in the document, "" for the root, and is needed to look up
  // duplicates.
  Reader(const json& obj, const ql::rt::StrictJsonResult& parsed, std::string pointer)
      : obj_(obj), parsed_(parsed), pointer_(std::move(pointer)) {}

  const json& member(const char* key) const {
    // The parsed object holds one value per key, so a repeat can only be seen in the parse result,
    // under a path such as "/files/0/path".
    if (parsed_.is_duplicate(ql::rt::json_pointer_append(pointer_, key))) throw Unusable{};
    auto it = obj_.find(key);
    if (it == obj_.end()) throw Unusable{};
    return *it;
  }
  uint64_t u64(const char* key) const {
    const json& v = member(key);
    // True only for integers written without sign, fraction or exponent that fit in 64 bits, so
    // -1, 1.0 and 1e2 are refused here instead of being converted.
    if (!v.is_number_unsigned()) throw Unusable{};
    return v.get<uint64_t>();
  }
  uint32_t u32(const char* key) const {
    const uint64_t v = u64(key);
    // Must come before the cast, which would turn 4294967296 into 0.
    if (v > 0xFFFFFFFFull) throw Unusable{};
    return static_cast<uint32_t>(v);
  }
  // The reference points into the parsed document and is valid only as long as that is.
  const std::string& text(const char* key) const {
    const json& v = member(key);
    if (!v.is_string()) throw Unusable{};
    return v.get_ref<const std::string&>();
  }
  template <class T>
  T parsed(const char* key, std::optional<T> (*parse)(std::string_view)) const {
    auto v = parse(text(key));
    if (!v) throw Unusable{};
    return *v;
  }
  std::optional<std::string> lang(const char* key) const {
    // The outer optional is empty for a refused language and throws. The inner one is empty for
    // "auto" and is passed on as it is.
    auto v = parse_request_language(text(key));
    if (!v) throw Unusable{};
    return *v;
  }
  std::vector<FileRef> file_refs(const char* key) const {
    const json& v = member(key);
    if (!v.is_array()) throw Unusable{};
    const std::string array_pointer = ql::rt::json_pointer_append(pointer_, key);
    std::vector<FileRef> out;
    for (size_t i = 0; i < v.size(); ++i) {
      const json& e = v[i];
      if (!e.is_object()) throw Unusable{};
      // Every element gets a reader with its own path, so a key may recur in different elements
      // but not within one. A single bad element refuses the whole request, while an empty array
      // gives an empty list.
      Reader r(e, parsed_, ql::rt::json_pointer_append(array_pointer, std::to_string(i)));
      out.push_back({r.parsed<ModelFileId>("fileId", parse_model_file), r.text("path")});
    }
    return out;
  }

 private:
  const json& obj_;
  const ql::rt::StrictJsonResult& parsed_;
  std::string pointer_;
};

// Chooses the request by an exact, case-sensitive match on "type" and then reads only the members
// of that type. A member that belongs to another type counts as unknown: a repeated "nonce" in a
// health request does no harm.
Request read_request(const json& obj, const ql::rt::StrictJsonResult& parsed) {
  Reader r(obj, parsed, "");
  const std::string& type = r.text("type");
  if (type == "hello")
    return HelloRequest{r.u64("id"), r.u32("proto"), r.u32("parentPid"), r.parsed<LogLevel>("logLevel", parse_log_level)};
  if (type == "load")
    return LoadRequest{r.u64("id"),
                       r.parsed<LocalTier>("tierId", parse_tier),
                       r.text("runtime"),
                       r.file_refs("files"),
                       r.file_refs("aux"),
                       r.parsed<LoadDevice>("device", parse_load_device),
                       r.u32("threads")};
  if (type == "unload") return UnloadRequest{r.u64("id"), r.parsed<LocalTier>("tierId", parse_tier)};
  if (type == "transcribe_file")
    return TranscribeFileRequest{r.u64("id"), r.text("takeId"), r.parsed<LocalTier>("tierId", parse_tier),
                                 r.text("path"), r.lang("lang")};
  if (type == "stream_begin")
    return StreamBeginRequest{r.u64("id"), r.text("takeId"), r.parsed<LocalTier>("tierId", parse_tier),
                              r.lang("lang")};
  if (type == "audio") {
    // The samples start empty because decoding can fail and has to be checked before they are
    // moved in.
    AudioRequest a{r.u64("id"), r.text("takeId"), r.u64("seq"), {}};
    PcmDecode pcm = decode_pcm16le(r.text("pcm16le"));
    if (pcm.error) throw Unusable{};
    a.samples = std::move(pcm.samples);
    return a;
  }
  if (type == "stream_end") return StreamEndRequest{r.u64("id"), r.text("takeId")};
  if (type == "cancel") return CancelRequest{r.u64("id"), r.text("takeId")};
  if (type == "health") return HealthRequest{r.u64("id")};
  if (type == "ping") return PingRequest{r.u64("id"), r.u64("nonce")};
  if (type == "shutdown") return ShutdownRequest{r.u64("id")};
  throw Unusable{};
}

// Writes an event member by member in its fixed order.
class EventText {
 public:
  // Writes the type without a leading comma. Since it is always the first member, key can put a
  // comma before every later one.
  explicit EventText(std::string_view type) {
    out_ = "{\"type\":";
    str(type);
  }
  // The name is copied without escaping, so it must be plain text. Exactly one value has to follow
  // each key, or the line is no longer valid JSON.
  EventText& key(const char* k) {
    out_ += ",\"";
    out_ += k;
    out_ += "\":";
    return *this;
  }
  EventText& str(std::string_view s) {
    // Going through the JSON library adds the quotes and escapes, so text from a recognised take
    // cannot break the line.
    out_ += ql::rt::dump_compact(json(std::string(s)));
    return *this;
  }
  EventText& num(uint64_t v) {
    out_ += std::to_string(v);
    return *this;
  }
  EventText& boolean(bool b) {
    out_ += b ? "true" : "false";
    return *this;
  }
  EventText& null() {
    out_ += "null";
    return *this;
  }
  // Copies the text as it is, so pass only finished pieces of JSON, never message text.
  EventText& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  std::string finish() {
    out_ += '}';
    // Moves the buffer out, which leaves the object spent; call it once, at the end.
    return std::move(out_);
  }

 private:
  std::string out_;
};

std::string write(const Message& m) {
  // The branch is picked at compile time for each event type. Chaining on a temporary EventText
  // works because it lives until the end of the full expression, and finish returns a string of
  // its own.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ReadyEvent>) {
          return EventText("ready")
              .key("id").num(e.id)
              .key("proto").num(kProtocolVersion)
              .key("runtime").str(kRuntimeId)
              .key("caps").raw(R"({"gpu":false,"live":["local-english","local-live"]})")
              .finish();
        } else if constexpr (std::is_same_v<T, LoadedEvent>) {
          return EventText("loaded")
              .key("id").num(e.id)
              .key("tierId").str(tier_text(e.tier))
              .key("device").str(device_text(e.device))
              .key("loadMs").num(e.load_ms)
              .finish();
        } else if constexpr (std::is_same_v<T, UnloadedEvent>) {
          return EventText("unloaded").key("id").num(e.id).key("tierId").str(tier_text(e.tier)).finish();
        } else if constexpr (std::is_same_v<T, PartialEvent>) {
          return EventText("partial")
              .key("id").num(e.id)
              .key("takeId").str(e.take_id)
              .key("committed").str(e.committed)
              .key("tentative").str(e.tentative)
              .finish();
        } else if constexpr (std::is_same_v<T, FinalEvent>) {
          EventText t("final");
          t.key("id").num(e.id).key("takeId").str(e.take_id).key("text").str(e.text).key("lang");
          if (e.lang) t.str(*e.lang);
          else t.null();
          return t.key("audioMs").num(e.audio_ms)
              .key("decodeMs").num(e.decode_ms)
              .key("device").str(device_text(e.device))
              .finish();
        } else if constexpr (std::is_same_v<T, HealthEvent>) {
          EventText t("health");
          t.key("id").num(e.id).key("loaded");
          // At most one tier is loaded, but the member is an array, so it holds one entry or none.
          if (e.loaded) t.raw("[").str(tier_text(*e.loaded)).raw("]");
          else t.raw("[]");
          t.key("device");
          if (e.device) t.str(device_text(*e.device));
          else t.null();
          return t.key("gpu").raw(R"({"available":false,"healthy":false,"reason":null})")
              .key("rssMb").num(e.rss_mb)
              .finish();
        } else if constexpr (std::is_same_v<T, PongEvent>) {
          return EventText("pong").key("id").num(e.id).key("nonce").num(e.nonce).finish();
        } else if constexpr (std::is_same_v<T, LogEvent>) {
          EventText t("log");
          t.key("level").str(log_level_text(e.level)).key("code").str(e.code).key("ms");
          if (e.ms) t.num(*e.ms);
          else t.null();
          return t.finish();
        } else {
          // An event type added to Message without a branch above stops the build here instead of
          // being written as an error.
          static_assert(std::is_same_v<T, ErrorEvent>);
          EventText t("error");
          t.key("id");
          if (e.id) t.num(*e.id);
          else t.null();
          t.key("takeId");
          if (e.take_id) t.str(*e.take_id);
          else t.null();
          return t.key("code").str(local_error_text(e.code)).key("retryable").boolean(is_retryable(e.code)).finish();
        }
      },
      m);
}

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
  // Removes a single carriage return, before the size check, so the CR of a CRLF line ending does
  // not count towards the limit.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxRequestLineBytes) return std::nullopt;
  ql::rt::StrictJsonOptions options;
  options.reject_duplicate_keys = false;  // a duplicate matters only where a known member is read
  options.max_depth = kMaxJsonDepth;
  // Lets a number like 1e999 pass in an unknown member. In a member that is read it still fails
  // the integer check in u64.
  options.tolerate_number_overflow = true;
  ql::rt::StrictJsonResult parsed = ql::rt::parse_json_strict(line, options);
  if (!parsed.ok() || !parsed.value->is_object()) return std::nullopt;
  try {
    return read_request(*parsed.value, parsed);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> serialize_event(const Message& message) {
  std::string text = write(message);
  // The size is counted in bytes after escaping, without a line ending, and a text of exactly the
  // limit passes.
  if (text.size() > kMaxEventBytes) return std::nullopt;
  return text;
}

// Gives the id of the request an event answers. Log events have none, and an error event may lack
// one, so callers must handle an empty result.
std::optional<uint64_t> event_id(const Message& message) {
  return std::visit(
      [](const auto& e) -> std::optional<uint64_t> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LogEvent>) return std::nullopt;
        else if constexpr (std::is_same_v<T, ErrorEvent>) return e.id;
        else return e.id;
      },
      message);
}

PcmDecode decode_pcm16le(std::string_view text) {
  PcmDecode out;
  ql::rt::Base64Decode decoded = ql::rt::base64_decode(text, kMaxAudioBytes);
  if (!decoded.ok()) {
    // Too much audio is a length fault, not an encoding fault, so the decoder's TooLong is
    // reported as BadLength. The samples stay empty on each error path.
    out.error = *decoded.error == ql::rt::Base64Error::TooLong ? PcmError::BadLength : PcmError::NotBase64;
    return out;
  }
  const std::vector<uint8_t>& bytes = decoded.bytes;
  // A sample takes two bytes, so an odd count would leave half a sample at the end.
  if (bytes.size() % 2 != 0) {
    out.error = PcmError::BadLength;
    return out;
  }
  out.samples.resize(bytes.size() / 2);
  // The low byte comes first: FE FF gives 0xFFFE, which the cast to int16_t turns into -2.
  for (size_t i = 0; i < out.samples.size(); ++i)
    out.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) | (static_cast<uint16_t>(bytes[2 * i + 1]) << 8));
  return out;
}

std::string_view pcm_error_text(PcmError e) {
  return e == PcmError::NotBase64 ? "pcm16le is not base64" : "pcm16le has a bad length";
}

// Sets no length limit itself: 16001 samples encode without complaint and are refused only by
// decode_pcm16le.
std::string encode_pcm16le(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // The cast to unsigned makes the split work on the bit pattern, so -2 becomes 0xFFFE and is
    // stored as FE, then FF.
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return ql::rt::base64_encode(bytes);
}

}  // namespace ql::local
