/*
 * Turns typed requests into JSON lines for the service and its answer lines back into typed
 * events. On the way out, encode_request has to_json build the object, dumps it compactly, checks
 * the size and adds the line feed. On the way in, parse_message parses strictly and passes the
 * object to read_event, which picks a branch by "type" and pulls the fields through checking
 * helpers. Those helpers refuse by throwing small private exceptions, which the two entry points
 * turn into a failure value or nullopt. Nothing is kept between calls.
 */
#include "local/wire_codec.h"

#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "protocol/wire_codec.h"
#include "runtime/json_strict.h"
#include "store/dictation_language.h"

namespace quillora::sidecar {

namespace wire = ql::local;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// Encoding

constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// Carries a refusal out of the visitor in to_json up to encode_request, which supplies the
// message.
struct PathError {};

// Paths are checked before they enter the JSON because the later dump replaces invalid bytes with
// U+FFFD, and the service would then be told to open a different path.
std::string_view checked_path(const std::string& path) {
  if (!ql::rt::is_valid_utf8(path)) throw PathError{};
  return path;
}

// Starting from array() makes an empty list encode as [] and not as null.
ordered_json file_refs(const std::vector<wire::FileRef>& refs) {
  ordered_json out = ordered_json::array();
  for (const wire::FileRef& ref : refs) {
    ordered_json o;
    o["fileId"] = wire::model_file_text(ref.file_id);
    o["path"] = checked_path(ref.path);
    out.push_back(std::move(o));
  }
  return out;
}

std::string_view lang_text(const std::optional<std::string>& lang) {
  return lang ? std::string_view(*lang) : std::string_view("auto");
}

// ordered_json keeps insertion order, so the order of the assignments is the order on the wire. A
// new Request alternative needs its own branch, since nothing else fills the object.
ordered_json to_json(const Request& request) {
  ordered_json o;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, wire::HelloRequest>) {
          o["type"] = "hello";
          o["id"] = r.id;
          o["proto"] = r.proto;
          o["parentPid"] = r.parent_pid;
          o["logLevel"] = wire::log_level_text(r.log_level);
        } else if constexpr (std::is_same_v<T, wire::LoadRequest>) {
          o["type"] = "load";
          o["id"] = r.id;
          o["tierId"] = wire::tier_text(r.tier);
          o["runtime"] = r.runtime;
          o["files"] = file_refs(r.files);
          o["aux"] = file_refs(r.aux);
          o["device"] = wire::load_device_text(r.device);
          o["threads"] = r.threads;
        } else if constexpr (std::is_same_v<T, wire::UnloadRequest>) {
          o["type"] = "unload";
          o["id"] = r.id;
          o["tierId"] = wire::tier_text(r.tier);
        } else if constexpr (std::is_same_v<T, wire::TranscribeFileRequest>) {
          o["type"] = "transcribe_file";
          o["id"] = r.id;
          o["takeId"] = r.take_id;
          o["tierId"] = wire::tier_text(r.tier);
          o["path"] = checked_path(r.path);
          o["lang"] = lang_text(r.lang);
        } else if constexpr (std::is_same_v<T, wire::StreamBeginRequest>) {
          o["type"] = "stream_begin";
          o["id"] = r.id;
          o["takeId"] = r.take_id;
          o["tierId"] = wire::tier_text(r.tier);
          o["lang"] = lang_text(r.lang);
        } else if constexpr (std::is_same_v<T, wire::AudioRequest>) {
          o["type"] = "audio";
          o["id"] = r.id;
          o["takeId"] = r.take_id;
          o["seq"] = r.seq;
          // Two bytes a sample, then Base64: 160 samples are 320 bytes and become 428 characters,
          // which count towards the line limit.
          o["pcm16le"] = encode_pcm16le(r.samples);
        } else if constexpr (std::is_same_v<T, wire::StreamEndRequest>) {
          o["type"] = "stream_end";
          o["id"] = r.id;
          o["takeId"] = r.take_id;
        } else if constexpr (std::is_same_v<T, wire::CancelRequest>) {
          o["type"] = "cancel";
          o["id"] = r.id;
          o["takeId"] = r.take_id;
        } else if constexpr (std::is_same_v<T, wire::HealthRequest>) {
          o["type"] = "health";
          o["id"] = r.id;
        } else if constexpr (std::is_same_v<T, wire::PingRequest>) {
          o["type"] = "ping";
          o["id"] = r.id;
          o["nonce"] = r.nonce;
        } else if constexpr (std::is_same_v<T, wire::ShutdownRequest>) {
          o["type"] = "shutdown";
          o["id"] = r.id;
        }
      },
      request);
  return o;
}

// ---------------------------------------------------------------------------
// Decoding

struct Unusable {};

// The members of one event object, each known key taken at most once.
class Fields {
 public:
  // Holds only a reference, so the JSON object must outlive this view and every pointer taken from
  // it.
  explicit Fields(const json& object) : object_(object) {}

  const json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // A key that is present with null passes here and is refused by the type check of the helper
  // that reads it.
  const json& need(const char* key) const {
    const json* v = find(key);
    if (!v) throw Unusable{};
    return *v;
  }
  // Present and not null.
  const json* maybe(const char* key) const {
    const json* v = find(key);
    return v && !v->is_null() ? v : nullptr;
  }

 private:
  const json& object_;
};

// Tests the stored number kind before reading, because get would convert: -1 is held as signed and
// 1.0 as floating point, so both are refused.
uint64_t as_u64(const json& v) {
  if (!v.is_number_unsigned()) throw Unusable{};
  return v.get<uint64_t>();
}

// 4294967295 passes; 4294967296 is refused, where the bare cast would wrap it to 0.
uint32_t as_u32(const json& v) {
  const uint64_t n = as_u64(v);
  if (n > std::numeric_limits<uint32_t>::max()) throw Unusable{};
  return static_cast<uint32_t>(n);
}

// The reference points into the parsed tree, so callers compare or copy it while that tree is
// alive.
const std::string& as_text(const json& v) {
  if (!v.is_string()) throw Unusable{};
  return v.get_ref<const std::string&>();
}

bool as_bool(const json& v) {
  if (!v.is_boolean()) throw Unusable{};
  return v.get<bool>();
}

template <class T>
T required(std::optional<T> v) {
  if (!v) throw Unusable{};
  return *v;
}

LocalTier as_tier(const json& v) { return required(wire::parse_tier(as_text(v))); }

Device as_device(const json& v) {
  const std::string& s = as_text(v);
  if (s == "cpu") return Device::Cpu;
  if (s == "gpu") return Device::Gpu;
  throw Unusable{};
}

// Searches by trying each numeric value from 0 up to Protocol and comparing its text. This relies
// on Protocol being the highest value; a code placed after it would not be recognised.
LocalError as_error_code(const json& v) {
  const std::string& s = as_text(v);
  for (uint8_t i = 0; i <= static_cast<uint8_t>(LocalError::Protocol); ++i)
    if (wire::local_error_text(static_cast<LocalError>(i)) == s) return static_cast<LocalError>(i);
  throw Unusable{};
}

// An empty array is valid and gives an empty list, while a single unknown tier refuses the whole
// event.
std::vector<LocalTier> as_tiers(const json& v) {
  if (!v.is_array()) throw Unusable{};
  std::vector<LocalTier> out;
  for (const json& e : v) out.push_back(as_tier(e));
  return out;
}

// Each branch fills a local event and returns it only after its last field was accepted, so a
// half-read event never gets out.
Message read_event(const json& object) {
  if (!object.is_object()) throw Unusable{};
  const Fields f(object);
  const std::string& type = as_text(f.need("type"));
  if (type == "ready") {
    ReadyEvent e;
    e.id = as_u64(f.need("id"));
    e.proto = as_u32(f.need("proto"));
    e.runtime = as_text(f.need("runtime"));
    const json& caps = f.need("caps");
    if (!caps.is_object()) throw Unusable{};
    const Fields c(caps);
    e.caps.gpu = as_bool(c.need("gpu"));
    e.caps.live = as_tiers(c.need("live"));
    return e;
  }
  if (type == "loaded") {
    LoadedEvent e;
    e.id = as_u64(f.need("id"));
    e.tier = as_tier(f.need("tierId"));
    e.device = as_device(f.need("device"));
    e.load_ms = as_u64(f.need("loadMs"));
    return e;
  }
  if (type == "unloaded") {
    UnloadedEvent e;
    e.id = as_u64(f.need("id"));
    e.tier = as_tier(f.need("tierId"));
    return e;
  }
  if (type == "partial") {
    PartialEvent e;
    e.id = as_u64(f.need("id"));
    e.take_id = as_text(f.need("takeId"));
    e.committed = as_text(f.need("committed"));
    e.tentative = as_text(f.need("tentative"));
    return e;
  }
  if (type == "final") {
    FinalEvent e;
    e.id = as_u64(f.need("id"));
    e.take_id = as_text(f.need("takeId"));
    e.text = as_text(f.need("text"));
    // A missing or null "lang" leaves the field empty, but a text the normaliser does not accept
    // refuses the event. The normalised form is stored, not the received one.
    if (const json* lang = f.maybe("lang"))
      e.lang = std::string(required(quillora::store::normalize_dictation_language(as_text(*lang))));
    e.audio_ms = as_u64(f.need("audioMs"));
    e.decode_ms = as_u64(f.need("decodeMs"));
    e.device = as_device(f.need("device"));
    return e;
  }
  if (type == "health") {
    HealthEvent e;
    e.id = as_u64(f.need("id"));
    e.loaded = as_tiers(f.need("loaded"));
    if (const json* device = f.maybe("device")) e.device = as_device(*device);
    const json& gpu = f.need("gpu");
    if (!gpu.is_object()) throw Unusable{};
    const Fields g(gpu);
    e.gpu.available = as_bool(g.need("available"));
    e.gpu.healthy = as_bool(g.need("healthy"));
    if (const json* reason = g.maybe("reason")) e.gpu.reason = as_text(*reason);
    e.rss_mb = as_u64(f.need("rssMb"));
    return e;
  }
  if (type == "pong") {
    PongEvent e;
    e.id = as_u64(f.need("id"));
    e.nonce = as_u64(f.need("nonce"));
    return e;
  }
  if (type == "log") {
    LogEvent e;
    e.level = required(wire::parse_log_level(as_text(f.need("level"))));
    e.code = as_text(f.need("code"));
    if (const json* ms = f.maybe("ms")) e.ms = as_u64(*ms);
    return e;
  }
  if (type == "error") {
    ErrorEvent e;
    // Absence is kept apart from 0, so an error tied to no request cannot be mistaken for an
    // answer to request 0.
    if (const json* id = f.maybe("id")) e.id = as_u64(*id);
    if (const json* take = f.maybe("takeId")) e.take_id = as_text(*take);
    e.code = as_error_code(f.need("code"));
    e.retryable = as_bool(f.need("retryable"));
    return e;
  }
  throw Unusable{};
}

}  // namespace

std::optional<uint64_t> message_id(const Message& message) {
  // The lambda's return type is spelled out because std::visit needs one type from all branches;
  // an error event's own optional id passes through unchanged.
  return std::visit(
      [](const auto& e) -> std::optional<uint64_t> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LogEvent>) {
          return std::nullopt;
        } else {
          return e.id;
        }
      },
      message);
}

std::string encode_pcm16le(const std::vector<int16_t>& samples) { return wire::encode_pcm16le(samples); }

EncodedRequest encode_request(const Request& request) {
  EncodedRequest out;
  std::string text;
  try {
    // Invalid UTF-8 outside paths becomes U+FFFD instead of throwing. Line feeds inside strings
    // are escaped, so the one appended below is the only one in the line.
    text = to_json(request).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const PathError&) {
    out.failure = {WriteFailureKind::InvalidData, std::string(kPathNotUtf8), 0};
    return out;
  }
  // Measured before the line feed is added: 1,048,575 bytes of JSON still pass and make a line of
  // 1,048,576.
  if (text.size() > kMaxRequestJsonBytes) {
    out.failure = {WriteFailureKind::InvalidData, "message exceeds the line limit", 0};
    return out;
  }
  text.push_back('\n');
  out.line = std::move(text);
  return out;
}

std::optional<Message> parse_message(std::string_view line) {
  const ql::rt::StrictJsonResult parsed = ql::rt::parse_json_strict(line);
  if (!parsed.ok()) return std::nullopt;
  try {
    // The event owns copies of its strings, so it stays valid after the parsed tree is destroyed
    // on return.
    return read_event(*parsed.value);
  } catch (const Unusable&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace quillora::sidecar
