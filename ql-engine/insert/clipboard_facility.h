#pragma once
// The narrow platform interfaces of the insert worker: a selection such as
// the clipboard (owning it, serving what we own, reading another owner's
// content), the paste-chord injector, and everything the worker needs of the
// windowing system on its thread. X11 implementations live in platform/linux,
// fakes in platform/fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hook/key_state_source.h"
#include "probe/foreground.h"
#include "records/target_info.h"
#include "runtime/clock.h"

namespace ql::engine::hook {
class HookWake;
}

namespace ql::engine::insert {

// How an entry's bytes are produced from its data when a reader asks.
enum class Conversion : uint8_t {
  asIs,          // the data itself
  latin1,        // UTF-8 data as ISO 8859-1 (STRING); characters beyond it become '?'
  compoundText,  // UTF-8 data as compound text (COMPOUND_TEXT)
};

// One target of the content we serve: the reader gets `data` converted, with
// the given property type and format (8, 16 or 32 bits per item).
struct ClipEntry {
  std::string target;
  std::string type;
  uint8_t format = 8;
  std::shared_ptr<const std::string> data;
  Conversion conversion = Conversion::asIs;
  bool counts_as_read = false;  // a conversion of it is a read of our text
};

// What we offer while we own the clipboard. TARGETS, TIMESTAMP and MULTIPLE
// are always served besides the entries.
struct ClipContent {
  std::vector<ClipEntry> entries;
};

// The bytes a reader gets for an entry.
std::string render_entry(const ClipEntry& entry);

// Something that happened on the clipboard while the facility served it.
struct ClipboardEvent {
  enum class Kind : uint8_t { read, lost } kind = Kind::read;
  uint32_t pid = 0;      // read: the reading client's process id, 0 when unknown
  uint64_t at_us = 0;    // engine clock when the facility saw it
  std::string target;    // read: the target that was converted
};

// Another owner's list of targets.
struct TargetList {
  enum class Status : uint8_t { ok, noOwner, refused, silent, failed } status = Status::failed;
  std::vector<std::string> targets;  // in the owner's order
};

// One target of another owner, read as bytes.
struct TargetRead {
  // silent: the owner did not answer by the deadline.
  enum class Status : uint8_t { data, noData, tooLarge, readFailed, silent } status = Status::noData;
  std::string type;
  uint8_t format = 8;
  std::string data;
  uint64_t size = 0;  // tooLarge: the size that did not fit
};

// One selection (the clipboard, or PRIMARY), named "the clipboard" below.
class ClipboardFacility {
 public:
  virtual ~ClipboardFacility() = default;

  // Takes the clipboard with a real server time and serves `content` from
  // now on; false when ownership could not be taken.
  virtual bool own(ClipContent content) = 0;
  // Gives the clipboard up (nobody owns it afterwards) when we own it.
  virtual void disown() = 0;
  // Whether the server names us as the clipboard's owner.
  virtual bool owns() = 0;
  // Changes of the clipboard's owner to someone other than us, counted since
  // the facility opened.
  virtual uint32_t owner_changes() = 0;

  // Reading another owner's content; each call serves our own readers while it waits.
  virtual TargetList list_targets(rt::MonoTime deadline) = 0;
  virtual TargetRead read_target(const std::string& target, uint64_t budget, rt::MonoTime deadline) = 0;

  // The process that created a window; 0 when unknown.
  virtual uint32_t window_pid(WindowId window) = 0;

  // Serves the clipboard until something happened (an event, or the wake was
  // posted, which this consumes) or the clock reaches the deadline; without a
  // deadline until something happened.
  virtual void wait(std::optional<rt::MonoTime> deadline, const hook::HookWake& wake) = 0;
  // Reads and ownership losses seen since the last call, in order.
  virtual std::vector<ClipboardEvent> take_events() = 0;

  // Hands what we own to a clipboard manager before we go; false when there
  // is none, we own nothing, or it did not answer by the deadline.
  virtual bool hand_over(rt::MonoTime deadline) = 0;
};

// A key of the paste chord.
enum class ChordKey : uint8_t { control, shift, v, insert };
struct ChordStroke {
  ChordKey key = ChordKey::v;
  bool press = true;
  bool operator==(const ChordStroke&) const = default;
};

class PasteInjector {
 public:
  virtual ~PasteInjector() = default;
  // Injects the strokes in order; returns how many were injected.
  virtual size_t send(std::span<const ChordStroke> strokes) = 0;
  // True while our own hook holds the keyboard (a bound key is down under
  // its grab): strokes sent now would never reach the target.
  virtual bool held_by_hook() { return false; }
};

// Everything the worker reaches the windowing system through, opened on the
// worker's thread.
struct InsertPlatform {
  std::unique_ptr<ClipboardFacility> clipboard;
  std::unique_ptr<PasteInjector> injector;
  std::unique_ptr<hook::KeyStateSource> keys;
  std::unique_ptr<probe::ForegroundSource> foreground;
  // The PRIMARY selection, served together with the clipboard: waiting on
  // either serves both. Optional: without it the terminals that paste
  // PRIMARY get Ctrl+Shift+V like the others.
  std::unique_ptr<ClipboardFacility> primary;
  bool complete() const { return clipboard && injector && keys && foreground; }
};

}  // namespace ql::engine::insert
