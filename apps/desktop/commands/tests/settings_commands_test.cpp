// settings_get / settings_update over the real settings store, and the
#include <fstream>
// microphone listing with its cache.

#include "commands/settings_commands.h"

#include "pipeline/tests/pipeline_fixture.h"
#include "platform/fake/fake_capture.h"

namespace quillora::commands {
namespace {

using pipeline::test::PipelineFixture;
using Row = ql::engine::capture::InputDeviceRow;

namespace fs = std::filesystem;

// Keeps the revision of each settings push in order, so a test can check how many were sent and
// for which revision. An empty list means that nothing was announced.
class RecordingPushes final : public settings::IgnoredPushTargets {
 public:
  void emit_settings_changed(const store::SettingsView& view) override { changed.push_back(view.revision); }
  std::vector<uint32_t> changed;
};

class SettingsCommandsTest : public PipelineFixture {
 protected:
  // Uses EXPECT and a null fallback because gtest's ASSERT macros only work in functions that
  // return void. A failed answer is thus reported without reading a value that is not there.
  nlohmann::json get() {
    ipc::Answer a = settings_get(*state);
    EXPECT_TRUE(a.ok());
    return a.ok() ? nlohmann::json::parse(a.value()) : nlohmann::json();
  }
  RecordingPushes pushes;
};

TEST_F(SettingsCommandsTest, UpdateAnswersTheNewViewAndWritesTheFile) {
  const nlohmann::json before = get();
  // The starting revision is read from the store, not assumed, and everything below is relative to
  // it.
  const uint32_t rev = before["revision"].get<uint32_t>();
  EXPECT_EQ(before["settings"]["voice"]["localTier"], "local-standard");

  ipc::Answer a = settings_update(app, pushes, {{"microphone", {{"gainPercent", 150}}}}, rev);
  ASSERT_TRUE(a.ok()) << a.error().message;
  const nlohmann::json after = nlohmann::json::parse(a.value());
  EXPECT_EQ(after["revision"], rev + 1);
  EXPECT_EQ(after["settings"]["microphone"]["gainPercent"], 150);
  EXPECT_EQ(get(), after) << "settings_get reads the changed record";
  EXPECT_EQ(pushes.changed, std::vector<uint32_t>{rev + 1});
  // ASSERT stops the test here if the file is missing, since parsing an unopened stream would
  // throw and hide the real cause.
  ASSERT_TRUE(fs::exists(dir / "settings.json"));
  // The file has the settings at its root, while the answered view nests them under "settings"
  // beside the revision.
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(dir / "settings.json"))["microphone"]["gainPercent"], 150);
}

TEST_F(SettingsCommandsTest, RefusalsLeaveTheSettingsAsTheyWere) {
  const nlohmann::json before = get();
  const uint32_t rev = before["revision"].get<uint32_t>();
  struct Case {
    nlohmann::json patch;
    uint32_t revision;
    store::IpcErrorCode code;
    std::string message;
    nlohmann::json details;
  };
  // Only the first row carries a stale revision, and its details name the current one so that a
  // caller can catch up. The others pass the right revision, so the patch alone causes the
  // refusal, and details.field gives the path to the bad key, starting at "patch".
  const Case cases[] = {
      {{{"microphone", {{"gainPercent", 150}}}}, rev - 1, store::IpcErrorCode::Conflict,
       "settings revision mismatch", {{"revision", rev}}},
      {nlohmann::json::array(), rev, store::IpcErrorCode::InvalidArgument, "patch must be an object",
       {{"field", "patch"}}},
      {{{"nosuch", 1}}, rev, store::IpcErrorCode::InvalidArgument, "unknown settings key",
       {{"field", "patch.nosuch"}}},
      {{{"microphone", 3}}, rev, store::IpcErrorCode::InvalidArgument, "expected an object",
       {{"field", "patch.microphone"}}},
      {{{"microphone", {{"gainPercent", "loud"}}}}, rev, store::IpcErrorCode::InvalidArgument,
       "value has the wrong type or is not an allowed value", {{"field", "patch.microphone.gainPercent"}}},
  };
  for (const Case& c : cases) {
    ipc::Answer a = settings_update(app, pushes, c.patch, c.revision);
    ASSERT_FALSE(a.ok()) << c.patch.dump();
    EXPECT_EQ(a.error().code, c.code) << c.patch.dump();
    EXPECT_EQ(a.error().message, c.message);
    // Dumping and parsing again turns the details into the same json type as the table's, so key
    // order plays no part in the comparison.
    EXPECT_EQ(nlohmann::json::parse(a.error().details.dump()), c.details) << c.patch.dump();
  }
  // Checked once after all the rows: no refused patch may change a value, raise the revision, send
  // a push or create the file.
  EXPECT_EQ(get(), before);
  EXPECT_TRUE(pushes.changed.empty());
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

// Replaces the device listing with one that counts its calls and returns whatever listed holds at
// that moment. Tests change listed between calls and use the count to tell a cached answer from a
// fresh one.
class DevicesTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    ports.list_devices = [this] {
      ++listings;
      return listed;
    };
  }
  nlohmann::json list(bool refresh) {
    ipc::Answer a = audio_devices_list(*state, ports, refresh);
    EXPECT_TRUE(a.ok());
    return nlohmann::json::parse(a.value());
  }
  void choose(std::optional<std::string> id) {
    // Writes the choice straight into the settings record, without going through settings_update.
    set_settings([&](store::Settings& s) { s.microphone.device_id = id; });
  }
  SettingsCommandPorts ports;
  DeviceRows listed;
  int listings = 0;
};

TEST_F(DevicesTest, CachedUntilRefreshAndListedWhenTheCacheIsEmpty) {
  listed = {{"alsa_input.usb-mic", "USB Mic", false}, {"alsa_input.pci", "Built-in", true}};
  nlohmann::json a = list(false);
  EXPECT_EQ(listings, 1) << "an empty cache is filled";
  // The keys stand in alphabetical order because list() parses the answer into plain json, which
  // sorts them. This text does not show the member order of the answer itself. activeId is the
  // default device, as no microphone was chosen.
  EXPECT_EQ(a.dump(),
            R"({"activeId":"alsa_input.pci","defaultId":"alsa_input.pci","devices":[)"
            R"({"id":"alsa_input.usb-mic","isDefault":false,"kind":"unknown","name":"USB Mic"},)"
            R"({"id":"alsa_input.pci","isDefault":true,"kind":"unknown","name":"Built-in"}]})");
  // Removes the built-in device, which is also the default. The cached answer still has it, and
  // only the refresh shows one device and a null defaultId.
  listed.pop_back();
  EXPECT_EQ(list(false), a) << "the cached list";
  EXPECT_EQ(listings, 1);
  nlohmann::json b = list(true);
  EXPECT_EQ(listings, 2);
  EXPECT_EQ(b["devices"].size(), 1u);
  EXPECT_TRUE(b["defaultId"].is_null());
  EXPECT_EQ(list(false), b) << "the refresh replaced the cache";
}

TEST_F(DevicesTest, ActiveIdFollowsTheChoiceByIdThenName) {
  listed = {{"usb-1", "Headset", false}, {"usb-2", "Headset", false}, {"pci", "Built-in", true}};
  struct Case {
    std::optional<std::string> chosen;
    nlohmann::json active;
  };
  const Case cases[] = {
      {std::nullopt, "pci"},
      {"usb-2", "usb-2"},      // identical names stay apart by id
      {"Headset", "usb-1"},    // an older choice stored by name: the first of that name
      {"unplugged", "pci"},    // gone: the default, the setting untouched
  };
  for (const Case& c : cases) {
    choose(c.chosen);
    // Refreshes for each row, so activeId is worked out from the full list and the choice just
    // made.
    nlohmann::json a = list(true);
    EXPECT_EQ(a["activeId"], c.active) << c.chosen.value_or("(none)");
    // Resolving a choice never writes it back: after "Headset" leads to usb-1 the setting still
    // says "Headset", and an unplugged device stays chosen for when it returns.
    EXPECT_EQ(state->settings->settings().microphone.device_id, c.chosen);
  }
  nlohmann::json a = list(false);
  EXPECT_EQ(a["devices"][0]["id"], "usb-1");
  EXPECT_EQ(a["devices"][1]["id"], "usb-2");
  EXPECT_EQ(a["devices"][1]["name"], "Headset");
}

TEST_F(DevicesTest, NoDevicesAnswersNulls) {
  // A chosen device that is not listed normally falls back to the default. With no default either,
  // activeId is null.
  choose("usb-1");
  EXPECT_EQ(list(true).dump(), R"({"activeId":null,"defaultId":null,"devices":[]})");
  EXPECT_EQ(list(false).dump(), R"({"activeId":null,"defaultId":null,"devices":[]})");
  // The call without refresh lists too, making two: an empty result is not kept as a valid cache,
  // so a device plugged in later is found without a refresh.
  EXPECT_EQ(listings, 2) << "an empty cache lists again";
}

TEST_F(DevicesTest, TheFacilityListerRunsTheRealListing) {
  auto facility = std::make_shared<ql::engine::platform::fake::FakeCaptureFacility>();
  ql::engine::capture::Endpoint mic{"src.mic", std::string("Mic"), false};
  // An endpoint without a name is left out of the listing, so only src.mic appears in the expected
  // answer.
  ql::engine::capture::Endpoint unnamed{"src.none", std::nullopt, false};
  facility->set_endpoints({mic, unnamed});
  facility->set_default(mic);
  // Takes the place of the counting lister from SetUp, so listings does not move in this test.
  ports.list_devices = facility_device_lister(facility);
  EXPECT_EQ(list(true).dump(),
            R"({"activeId":"src.mic","defaultId":"src.mic","devices":[)"
            R"({"id":"src.mic","isDefault":true,"kind":"unknown","name":"Mic"}]})");
}

}  // namespace
}  // namespace quillora::commands
