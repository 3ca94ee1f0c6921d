// The shared members, byte for byte: the bootstrap's bindings, account and
// engines members in the compact form, and the float members of the pretty
// form of the data files.

#include "commands/member_writers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "ipc/event_writers.h"
#include "store/json_file.h"

namespace quillora::commands {
namespace {

using ipc::JsonStyle;
using ipc::JsonWriter;

// Wraps the members that write puts out in one compact object. With first false, a null member
// goes in ahead of them, so a writer that left out its leading comma would show:
// compact_object(false, ...) must give {"before":null,"bindings":...}, while compact_object(true,
// ...) must have no comma after the brace.
template <typename Write>
std::string compact_object(bool first, Write write) {
  JsonWriter out;
  out.begin_object();
  if (!first) out.key("before").null();
  write(out);
  out.end_object();
  return out.take();
}

// The expected texts are whole literals, so a renamed key, a changed member order or a dropped
// null fails here, not just a wrong value.
TEST(MemberWriters, BootstrapMembersCarryTheEventPayloads) {
  ipc::BindingsSnapshot snapshot;
  // Each slot takes its action from its index, so the action names in the expected text follow the
  // enum's order. Slots 1 and 3 get nothing else and show how an unbound slot is written: null
  // input, false active, null lastDetected.
  for (size_t i = 0; i < snapshot.slots.size(); ++i) snapshot.slots[i].action = static_cast<ql::engine::BindingAction>(i);
  snapshot.slots[0].input = "Mouse5";
  snapshot.slots[0].active = true;
  snapshot.slots[0].last_detected = "2026-12-16T10:00:00.000Z";
  snapshot.slots[2].input = "Ctrl+Alt+Space";
  snapshot.hook.keyboard_installed = true;
  snapshot.hook.mouse_installed = true;
  snapshot.hook.reinstalls = 2;
  snapshot.hook.last_reinstall_reason = "manual";
  const std::string bindings =
      R"({"slots":[{"action":"pushToTalk","input":"Mouse5","active":true,"lastDetected":"2026-12-16T10:00:00.000Z"},)"
      R"({"action":"pushToTalkAlternate","input":null,"active":false,"lastDetected":null},)"
      R"({"action":"toggleRecording","input":"Ctrl+Alt+Space","active":false,"lastDetected":null},)"
      R"({"action":"showWidget","input":null,"active":false,"lastDetected":null}],"paused":false,)"
      R"("hook":{"keyboardInstalled":true,"mouseInstalled":true,"reinstalls":2,"lastReinstallReason":"manual",)"
      R"("lastSelftestOk":null,"lastEventUs":0,"maxCallbackUs":0,"lostProbes":0}})";
  // The same bindings text serves both calls, so the member's content may not depend on where it
  // stands in the object.
  EXPECT_EQ(compact_object(true, [&](JsonWriter& out) { write_bootstrap_bindings(out, snapshot); }),
            R"({"bindings":)" + bindings + "}");
  EXPECT_EQ(compact_object(false, [&](JsonWriter& out) { write_bootstrap_bindings(out, snapshot); }),
            R"({"before":null,"bindings":)" + bindings + "}");

  ipc::AccountStatus account;
  // Only rev and available are set. The rest of the expected text is what a default record gives,
  // including the "signInRequired" access and the nulls for user, plan and credits.
  account.rev = 3;
  account.available = true;
  EXPECT_EQ(compact_object(false, [&](JsonWriter& out) { write_bootstrap_account(out, account); }),
            R"({"before":null,"account":{"rev":3,"available":true,"signedIn":false,"user":null,"plan":null,)"
            R"("credits":null,"cloudAccess":"signInRequired","stale":false}})");

  ipc::EnginesState engines;
  engines.rev = 9;
  ipc::TierState tier;
  tier.tier = store::LocalTier::LocalLite;
  tier.state = ipc::TierInstallState::Installed;
  tier.bytes_done = tier.bytes_total = 10;
  // An error code is set on an installed tier on purpose: the writer puts out both and does not
  // drop the code because of the state.
  tier.error_code = store::IpcErrorCode::LocalTimeout;
  engines.tiers.push_back(tier);
  // The aux entry holds a flag, but the JSON carries a word: true is written as
  // "state":"installed".
  engines.aux.push_back({"vad-v1", true});
  engines.runtime.available = true;
  engines.runtime.device = ipc::RuntimeDevice::Cpu;
  // 0.25 is exact in binary, so the float reads the same after widening to double. A value such as
  // 0.1f would widen to 0.10000000149011612 and make the expected text depend on how the writer
  // widens.
  engines.runtime.realtime_factor = 0.25f;
  EXPECT_EQ(compact_object(true, [&](JsonWriter& out) { write_bootstrap_engines(out, engines); }),
            R"({"engines":{"rev":9,"tiers":[{"tierId":"local-lite","state":"installed","bytesDone":10,"bytesTotal":10,)"
            R"("isDefault":false,"loaded":false,"inUse":false,"becomesDefault":false,"errorCode":"local_timeout"}],)"
            R"("aux":[{"fileId":"vad-v1","state":"installed"}],)"
            R"("runtime":{"available":true,"device":"cpu","gpu":"unavailable","realtimeFactor":0.25,"errorCode":null},)"
            R"("downloadsAvailable":false}})");
}

TEST(MemberWriters, PrettyFloatsAreTheShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows cover the edges of the number form. 0.30000000000000004 is the double next to 0.3 and
  // needs all 17 digits, whole values keep ".0" so they still read as floats, exponents have a
  // sign and at least two digits, and the non-finite values become null because JSON has no number
  // for them.
  const Case cases[] = {
      {0.1, "0.1"},
      {-1234.5, "-1234.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {1e-7, "1e-07"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    JsonWriter out(JsonStyle::pretty);
    out.begin_object();
    write_pretty_float_field(out, 'x', c.value);
    out.end_object();
    EXPECT_EQ(out.text(), std::string("{\n  \"x\": ") + c.text + "\n}") << c.text;
    // Non-finite cases stop at the text check: "null" is not a number for strtod, and NaN would
    // not equal even itself.
    if (std::isfinite(c.value)) {
      // Exact equality is meant here, with no tolerance: the text has to read back to the very
      // same double.
      EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
  }
}

TEST(MemberWriters, ThePrettyFormIsTheDataFilesForm) {
  // A saved widget position written member by member reads exactly as the
  // data files' own pretty printer writes the same document.
  JsonWriter out(JsonStyle::pretty);
  out.begin_object();
  out.key("schemaVersion").unsigned_number(1);
  out.key("positions").begin_object();
  out.key("HDMI-1").begin_object();
  write_pretty_float_field(out, 'x', 0.25);
  write_pretty_float_field(out, 'y', 0.875);
  out.end_object();
  out.end_object();
  // Empty containers are the special case of the pretty form: they close on the same line as {} or
  // [], also when nested in a list, with no line break between the brackets.
  out.key("empty").begin_object().end_object();
  out.key("list").begin_array().unsigned_number(1).string("two").begin_array().end_array().end_array();
  out.end_object();

  // ordered_json keeps the order of insertion. The plain json type sorts its keys and would put
  // "empty" before "schemaVersion", so the texts could not match.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schemaVersion"] = 1;
  doc["positions"]["HDMI-1"]["x"] = 0.25;
  doc["positions"]["HDMI-1"]["y"] = 0.875;
  doc["empty"] = nlohmann::ordered_json::object();
  doc["list"] = nlohmann::ordered_json::array({1, "two", nlohmann::ordered_json::array()});
  // The first check ties the writer to the data files' printer, the second ties both to fixed
  // text, so a change made to the two alike is still noticed.
  EXPECT_EQ(out.text(), store::pretty_json_text(doc));
  EXPECT_EQ(out.text(),
            "{\n  \"schemaVersion\": 1,\n  \"positions\": {\n    \"HDMI-1\": {\n      \"x\": 0.25,\n"
            "      \"y\": 0.875\n    }\n  },\n  \"empty\": {},\n  \"list\": [\n    1,\n    \"two\",\n    []\n  ]\n}");
}

}  // namespace
}  // namespace quillora::commands
