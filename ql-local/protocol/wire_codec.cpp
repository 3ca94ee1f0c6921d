#include "protocol/wire_codec.h"

#include <set>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "runtime/json_strict.h"

namespace ql::local {

using nlohmann::json;

namespace {

constexpr size_t kMaxJsonDepth = 64;

struct Unusable {};

// Members repeated in an object; the protocol refuses a known member given twice.
struct DuplicateScan {
  std::set<std::string> top;       // in the request object
  std::set<std::string> file_ref;  // in objects nested in arrays of the request
};

std::optional<json> parse_object(std::string_view line, DuplicateScan& dups) {
  std::vector<std::set<std::string>> keys;
  std::vector<bool> is_object;
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        keys.emplace_back();
        is_object.push_back(event == json::parse_event_t::object_start);
        if (keys.size() > kMaxJsonDepth) throw Unusable{};
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        keys.pop_back();
        is_object.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (!keys.back().insert(k).second) {
          if (depth == 1) dups.top.insert(k);
          else if (depth == 3 && is_object.size() == 3 && !is_object[1]) dups.file_ref.insert(k);
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    // nlohmann allows trailing white space (space, tab, CR, LF) and nothing else.
    json v = json::parse(line.begin(), line.end(), cb, true, false);
    if (!v.is_object()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

class Reader {
 public:
  Reader(const json& obj, const std::set<std::string>& dups) : obj_(obj), dups_(dups) {}

  const json& member(const char* key) const {
    if (dups_.count(key)) throw Unusable{};
    auto it = obj_.find(key);
    if (it == obj_.end()) throw Unusable{};
    return *it;
  }
  uint64_t u64(const char* key) const {
    const json& v = member(key);
    if (!v.is_number_unsigned()) throw Unusable{};
    return v.get<uint64_t>();
  }
  uint32_t u32(const char* key) const {
    const uint64_t v = u64(key);
    if (v > 0xFFFFFFFFull) throw Unusable{};
    return static_cast<uint32_t>(v);
  }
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
    auto v = parse_request_language(text(key));
    if (!v) throw Unusable{};
    return *v;
  }
  std::vector<FileRef> file_refs(const char* key, const std::set<std::string>& ref_dups) const {
    const json& v = member(key);
    if (!v.is_array()) throw Unusable{};
    std::vector<FileRef> out;
    for (const json& e : v) {
      if (!e.is_object()) throw Unusable{};
      Reader r(e, ref_dups);
      out.push_back({r.parsed<ModelFileId>("fileId", parse_model_file), r.text("path")});
    }
    return out;
  }

 private:
  const json& obj_;
  const std::set<std::string>& dups_;
};

Request read_request(const json& obj, const DuplicateScan& dups) {
  Reader r(obj, dups.top);
  const std::string& type = r.text("type");
  if (type == "hello")
    return HelloRequest{r.u64("id"), r.u32("proto"), r.u32("parentPid"), r.parsed<LogLevel>("logLevel", parse_log_level)};
  if (type == "load")
    return LoadRequest{r.u64("id"),
                       r.parsed<LocalTier>("tierId", parse_tier),
                       r.text("runtime"),
                       r.file_refs("files", dups.file_ref),
                       r.file_refs("aux", dups.file_ref),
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
  explicit EventText(std::string_view type) {
    out_ = "{\"type\":";
    str(type);
  }
  EventText& key(const char* k) {
    out_ += ",\"";
    out_ += k;
    out_ += "\":";
    return *this;
  }
  EventText& str(std::string_view s) {
    out_ += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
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
  EventText& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  std::string finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

std::string write(const Message& m) {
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

constexpr int8_t kBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxRequestLineBytes || !ql::rt::is_valid_utf8(line)) return std::nullopt;
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // a byte-order mark is not white space
  DuplicateScan dups;
  auto obj = parse_object(line, dups);
  if (!obj) return std::nullopt;
  try {
    return read_request(*obj, dups);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> serialize_event(const Message& message) {
  std::string text = write(message);
  if (text.size() > kMaxEventBytes) return std::nullopt;
  return text;
}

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
  if (text.size() % 4 != 0) {
    out.error = PcmError::NotBase64;
    return out;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int8_t v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) {  // data after padding
        out.error = PcmError::NotBase64;
        return out;
      }
      v[k] = kBase64Value(c);
      if (v[k] < 0) {
        out.error = PcmError::NotBase64;
        return out;
      }
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    bytes.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) bytes.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) bytes.push_back(static_cast<uint8_t>(n));
    if (bytes.size() > kMaxAudioBytes + 2) {
      out.error = PcmError::BadLength;
      return out;
    }
  }
  if (bytes.size() % 2 != 0 || bytes.size() > kMaxAudioBytes) {
    out.error = PcmError::BadLength;
    return out;
  }
  out.samples.resize(bytes.size() / 2);
  for (size_t i = 0; i < out.samples.size(); ++i)
    out.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) | (static_cast<uint16_t>(bytes[2 * i + 1]) << 8));
  return out;
}

std::string_view pcm_error_text(PcmError e) {
  return e == PcmError::NotBase64 ? "pcm16le is not base64" : "pcm16le has a bad length";
}

std::string encode_pcm16le(const std::vector<int16_t>& samples) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(bytes[i]) << 16) | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? uint32_t(bytes[i + 2]) : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace ql::local
