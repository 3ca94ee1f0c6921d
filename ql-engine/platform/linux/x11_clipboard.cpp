/*
 * Owns, serves and reads X11 selections over one xcb connection, shared by a first clipboard view
 * and the siblings made from it. Incoming events all pass through one dispatcher, which answers
 * other clients' requests, feeds large transfers piece by piece and records notifications for our
 * own reads. Calls that need an answer by event clear a field, send a request and pump events
 * until the dispatcher fills that field or the deadline passes, so other clients are still served
 * meanwhile. Between such calls the owner is expected to call wait() and then take_events(), since
 * nothing is served unless some method drains the connection.
 */
#include "platform/linux/x11_clipboard.h"

#include <poll.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>

#include "hook/hook_thread.h"
#include "platform/linux/x11_client_pid.h"
#include "platform/linux/xcb_reply.h"
#include "records/clock.h"

namespace ql::engine::platform::linux_x11 {

namespace {

using insert::ClipboardEvent;
using insert::TargetList;
using insert::TargetRead;

// An INCR transfer to another client that makes no progress for this long is dropped.
constexpr auto kOutgoingIdleLimit = std::chrono::seconds(5);
// How long owning the clipboard may wait for the server's time stamp.
constexpr auto kStampWait = std::chrono::seconds(1);
// With a clock other than the system's, waits poll in slices this long.
constexpr int kInjectedClockSliceMs = 5;
// ChangeProperty's request header, subtracted from the maximum request size.
constexpr size_t kChangePropertyHeader = 24;

// Compares addresses, so even a second clock that behaves like the system's counts as injected.
// poll() sleeps in real time and cannot follow such a clock, hence the short slices in
// poll_timeout().
bool same_clock_as_system(const rt::Clock& clock) { return &clock == &rt::system_clock(); }

}  // namespace

// One selection a connection serves and watches.
struct X11Clipboard::Selection {
  xcb_atom_t atom = XCB_ATOM_NONE;
  // Set by own() once the server has confirmed us; empty means we do not serve this selection, and
  // serve() then refuses every request for it.
  std::optional<insert::ClipContent> content;
  // Server time at which we took ownership. It answers TIMESTAMP, turns away requests dated
  // earlier, and is the time disown() releases with.
  xcb_timestamp_t own_time = 0;
  // Reads and losses in the order they were handled, kept until take_events() collects them.
  std::vector<ClipboardEvent> events;
  // A running total that is never reset, so callers compare two values. An owner of None counts
  // too, which includes our own release in disown().
  uint32_t owner_changes = 0;
};

// Connection state held through a shared_ptr by each view, so the connection closes when the last
// view goes. Nothing here takes a lock, so the views of one connection belong on one thread.
struct X11Clipboard::State {
  const rt::Clock& clock;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_window_t win = 0;
  size_t max_bytes = 0;  // INCR threshold
  bool has_res = false;
  uint8_t xfixes_event = 0;  // first event code of XFixes; 0 without it

  std::map<std::string, xcb_atom_t> atoms;
  std::map<xcb_atom_t, std::string> names;
  xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, multiple = 0, incr = 0, atom_pair = 0, manager = 0,
             save_targets = 0, sel_prop = 0, stamp_prop = 0, net_wm_pid = 0;

  std::deque<Selection> selections;  // stable addresses: each view holds one
  xcb_timestamp_t last_time = XCB_CURRENT_TIME;  // the latest server time we learned

  // Our own conversions.
  std::optional<xcb_selection_notify_event_t> notify;
  // Filled by the property event that server_time() provokes; cleared before each new question so
  // that an old answer cannot pass for a fresh one.
  std::optional<xcb_timestamp_t> stamp;
  // True once a new value has landed in sel_prop since the flag was last cleared; take_incr()
  // waits on it for each piece.
  bool sel_prop_new = false;

  // INCR transfers to other clients.
  struct Outgoing {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    uint8_t format;
    std::string data;
    // Bytes already written to the requestor; always a whole number of elements, because both the
    // data and the pieces are cut to the element size.
    size_t offset = 0;
    // When the last piece was written, or the transfer began; measured against kOutgoingIdleLimit.
    rt::MonoTime last;
  };
  std::vector<Outgoing> outgoing;

  explicit State(const rt::Clock& c) : clock(c) {}
  // Also covers the early returns in open(): xcb_connect gives back an object even when connecting
  // fails, and it has to be released with xcb_disconnect.
  ~State() {
    if (conn) xcb_disconnect(conn);
  }

  // Interns the name, creating the atom if the server lacks it, and caches it in both directions.
  // The first use of a name costs a round trip. A failure yields None and is not cached, so the
  // next call asks again.
  xcb_atom_t atom(const std::string& name) {
    if (auto it = atoms.find(name); it != atoms.end()) return it->second;
    Reply<xcb_intern_atom_reply_t> r;
    r.reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(name.size()), name.data()), &r.error);
    if (!r) return XCB_ATOM_NONE;
    atoms[name] = r->atom;
    names[r->atom] = name;
    return r->atom;
  }

  // Names of atoms, asked together; an atom the server does not know gets "".
  std::vector<std::string> atom_names(const std::vector<xcb_atom_t>& list) {
    std::vector<std::string> out(list.size());
    // Requests are sent for all unknown atoms before the first reply is awaited, so a long list
    // costs about one round trip instead of one per atom. The index keeps each answer at its
    // atom's place in the result.
    std::vector<std::pair<size_t, xcb_get_atom_name_cookie_t>> asked;
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto it = names.find(list[i]); it != names.end()) {
        out[i] = it->second;
      } else if (list[i] != XCB_ATOM_NONE) {
        asked.push_back({i, xcb_get_atom_name(conn, list[i])});
      }
    }
    for (auto& [i, cookie] : asked) {
      Reply<xcb_get_atom_name_reply_t> r;
      r.reply = xcb_get_atom_name_reply(conn, cookie, &r.error);
      if (!r) continue;
      out[i].assign(xcb_get_atom_name_name(r.reply), size_t(xcb_get_atom_name_name_length(r.reply)));
      names[list[i]] = out[i];
      atoms[out[i]] = list[i];
    }
    return out;
  }

  // Blocks for a round trip unless the name is cached; an unknown atom or None gives an empty
  // string.
  std::string name_of(xcb_atom_t a) { return atom_names({a})[0]; }

  Selection* selection_for(xcb_atom_t atom) {
    for (Selection& sel : selections) {
      if (sel.atom == atom) return &sel;
    }
    return nullptr;
  }

  // Starts serving and watching a selection (without XFixes its owner
  // changes go uncounted).
  Selection& add_selection(xcb_atom_t atom) {
    // Selections are never removed from the deque, and emplace_back leaves references to existing
    // elements valid, so the reference returned here lasts as long as the State.
    Selection& sel = selections.emplace_back();
    sel.atom = atom;
    if (xfixes_event != 0) {
      xcb_xfixes_select_selection_input(conn, win, atom,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      xcb_flush(conn);
    }
    return sel;
  }

  // Asks the server first, because _NET_WM_PID is merely what the client wrote about itself.
  // Returns 0 when neither source gives a pid, and blocks for up to two round trips.
  uint32_t pid_of(xcb_window_t w) {
    if (w == XCB_WINDOW_NONE) return 0;
    if (has_res) {
      if (const uint32_t pid = client_pid_answer(conn, ask_client_pid(conn, w)); pid != 0) return pid;
    }
    // The server cannot tell (a remote client): the window's own claim.
    Reply<xcb_get_property_reply_t> r;
    r.reply = xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, net_wm_pid, XCB_ATOM_CARDINAL, 0, 1), &r.error);
    // A missing property comes back with format 0 and no bytes, so both checks must hold before
    // the value is read as a 32-bit number.
    if (r && r->format == 32 && xcb_get_property_value_length(r.reply) >= 4) {
      return *static_cast<const uint32_t*>(xcb_get_property_value(r.reply));
    }
    return 0;
  }

  // A failed request looks the same as a selection without an owner: both give None.
  xcb_window_t selection_owner(xcb_atom_t selection) {
    Reply<xcb_get_selection_owner_reply_t> r;
    r.reply = xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), &r.error);
    return r ? r->owner : xcb_window_t(XCB_WINDOW_NONE);
  }

  // ---- serving ----

  void change(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format, const void* data, size_t bytes) {
    // The protocol counts elements, not bytes: 12 bytes at format 32 are sent as 3 elements. Bytes
    // beyond the last whole element would be left out, so callers cut their data to the element
    // size first.
    const size_t unit = format / 8;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, prop, type, format, uint32_t(bytes / unit), data);
  }

  // Puts one target of what we own of sel into the requestor's property;
  // false when we do not have it.
  bool convert(Selection& sel, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    // The caller must have checked that content is set. Nothing below handles events, it only
    // waits for replies, so content cannot be reset while this reference is in use.
    const insert::ClipContent& content = *sel.content;
    if (target == targets) {
      std::vector<xcb_atom_t> list{targets, timestamp, multiple};
      for (const auto& e : content.entries) list.push_back(atom(e.target));
      // An entry whose name could not be interned has atom None, which must not be offered as a
      // target.
      list.erase(std::remove(list.begin(), list.end(), xcb_atom_t(XCB_ATOM_NONE)), list.end());
      change(requestor, property, XCB_ATOM_ATOM, 32, list.data(), list.size() * 4);
      return true;
    }
    if (target == timestamp) {
      change(requestor, property, XCB_ATOM_INTEGER, 32, &sel.own_time, 4);
      return true;
    }
    // Entries are matched by name, so the requestor's atom is translated back first; an atom the
    // server cannot name matches nothing and is refused.
    const std::string name = name_of(target);
    const auto it = std::find_if(content.entries.begin(), content.entries.end(),
                                 [&](const insert::ClipEntry& e) { return e.target == name; });
    if (name.empty() || it == content.entries.end()) return false;
    // Any format other than 16 or 32 is served as 8.
    const uint8_t format = it->format == 16 || it->format == 32 ? it->format : 8;
    std::string bytes = insert::render_entry(*it);
    // Drops a trailing partial element: 7 bytes at format 16 become 6, while format 8 keeps every
    // byte.
    bytes.resize(bytes.size() / (format / 8) * (format / 8));
    const xcb_atom_t type = atom(it->type.empty() ? it->target : it->type);
    if (it->counts_as_read) {
      sel.events.push_back({ClipboardEvent::Kind::read, pid_of(requestor), clock::now_us(clock), name});
    }
    if (bytes.size() <= max_bytes) {
      change(requestor, property, type, format, bytes.data(), bytes.size());
      return true;
    }
    // Too large for one request: the requestor takes it in pieces, each
    // piece after it deleted the one before.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // We must hear the requestor delete the property, or the transfer would never advance. The
    // checked form waits for the server's verdict, so a window that is already gone is refused
    // here instead of starting a transfer.
    xcb_generic_error_t* err =
        xcb_request_check(conn, xcb_change_window_attributes_checked(conn, requestor, XCB_CW_EVENT_MASK, &mask));
    if (err) {
      free(err);
      return false;
    }
    // The INCR property announces the size in 32 bits, so anything larger is announced as
    // UINT32_MAX; the reader treats the number as a lower bound.
    const uint32_t size = bytes.size() > UINT32_MAX ? UINT32_MAX : uint32_t(bytes.size());
    change(requestor, property, incr, 32, &size, 4);
    // A repeated request for the same property replaces the unfinished transfer. With both in the
    // list, continue_outgoing() would find the old one first and send its bytes.
    std::erase_if(outgoing, [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    outgoing.push_back({requestor, property, type, format, std::move(bytes), 0, clock.now()});
    return true;
  }

  void serve(const xcb_selection_request_event_t& r) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    // None means refusal; it is replaced below only after the converted data, or the INCR
    // announcement, has been written to the property.
    n.property = XCB_ATOM_NONE;
    Selection* sel = selection_for(r.selection);
    // A request dated before we took the selection was meant for an earlier owner. With own_time
    // 5000, a request at 4990 is refused, while one at 5000 or with XCB_CURRENT_TIME is served.
    const bool ours = sel != nullptr && r.owner == win && sel->content &&
                      (r.time == XCB_CURRENT_TIME || r.time >= sel->own_time);
    if (ours) {
      const xcb_atom_t property = r.property == XCB_ATOM_NONE ? r.target : r.property;  // old clients name none
      if (r.target == multiple) {
        // The fallback to the target's name does not apply here, since MULTIPLE needs a property
        // that already holds the list of pairs.
        if (r.property != XCB_ATOM_NONE && serve_multiple(*sel, r.requestor, r.property)) n.property = r.property;
      } else if (convert(*sel, r.requestor, r.target, property)) {
        n.property = property;
      }
    }
    xcb_send_event(conn, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(conn);
  }

  // MULTIPLE: the requestor's property holds (target, property) pairs; a pair
  // we cannot convert gets its property replaced by None.
  bool serve_multiple(Selection& sel, xcb_window_t requestor, xcb_atom_t property) {
    Reply<xcb_get_property_reply_t> r;
    r.reply = xcb_get_property_reply(conn, xcb_get_property(conn, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                     &r.error);
    if (!r || r->format != 32) return false;
    const int bytes = xcb_get_property_value_length(r.reply);
    const auto* in = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.reply));
    // The reply's memory is freed with r, and the pairs are edited below, so they are copied out
    // first.
    std::vector<xcb_atom_t> pairs(in, in + bytes / 4);
    // An unpaired last atom is left as it is: of five atoms, two pairs are converted and the fifth
    // is written back unchanged.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      // A MULTIPLE inside a MULTIPLE is refused, which keeps the conversion from recursing.
      if (pairs[i] == multiple || pairs[i + 1] == XCB_ATOM_NONE || !convert(sel, requestor, pairs[i], pairs[i + 1])) {
        pairs[i + 1] = XCB_ATOM_NONE;
      }
    }
    change(requestor, property, r->type, 32, pairs.data(), pairs.size() * 4);
    return true;
  }

  // Runs when a requestor deletes a property, its signal that it has taken the previous piece.
  // With max_bytes 262116, 600000 bytes of format 8 go out as 262116, 262116, 75768 and finally 0
  // bytes. Deletions that match no transfer are ignored.
  void continue_outgoing(xcb_window_t window, xcb_atom_t property) {
    for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      const size_t unit = it->format / 8;
      // Rounded down to whole elements, because change() sends no partial element while offset
      // would still advance past those bytes.
      const size_t piece = std::min(it->data.size() - it->offset, max_bytes / unit * unit);
      change(window, property, it->type, it->format, it->data.data() + it->offset, piece);
      it->offset += piece;
      it->last = clock.now();
      if (piece == 0) outgoing.erase(it);  // the empty piece ends the transfer
      xcb_flush(conn);
      return;
    }
  }

  // Called from wait() alone; poll_timeout() wakes it at least once a second while transfers are
  // open, so a stalled one is noticed even when no event arrives.
  void drop_stalled_outgoing() {
    const rt::MonoTime now = clock.now();
    std::erase_if(outgoing, [&](const Outgoing& o) { return now - o.last >= kOutgoingIdleLimit; });
  }

  // ---- events ----

  void handle(xcb_generic_event_t* ev) {
    // The high bit marks events sent by another client with SendEvent. SelectionNotify, code 31,
    // normally arrives that way as 159 and would match no case without the mask.
    const uint8_t type = ev->response_type & 0x7F;
    if (type == 0) {
      // An error of a request we did not check: a requestor window that went away.
      const auto* err = reinterpret_cast<xcb_generic_error_t*>(ev);
      if (err->error_code == XCB_WINDOW) {
        // The error names the window, so every transfer to it ends at once, whichever property it
        // used.
        std::erase_if(outgoing, [&](const Outgoing& o) { return o.requestor == err->resource_id; });
      }
      return;
    }
    switch (type) {
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        return;
      case XCB_SELECTION_CLEAR: {
        const auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        Selection* sel = selection_for(e->selection);
        // disown() empties content before it releases the selection, so giving it up ourselves is
        // not reported as a loss.
        if (sel != nullptr && e->owner == win && sel->content) {
          sel->content.reset();
          sel->events.push_back({ClipboardEvent::Kind::lost, 0, clock::now_us(clock), {}});
        }
        return;
      }
      case XCB_SELECTION_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        // Copied, because drain() frees the event right after this call. There is one slot: a
        // later notify overwrites an earlier one.
        if (e->requestor == win) notify = *e;
        return;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        // Events on our own window carry server time and news of our reads; a deletion on any
        // other window is a requestor asking for its next piece.
        if (e->window == win) {
          last_time = e->time;
          if (e->atom == stamp_prop) stamp = e->time;
          if (e->atom == sel_prop && e->state == XCB_PROPERTY_NEW_VALUE) sel_prop_new = true;
        } else if (e->state == XCB_PROPERTY_DELETE) {
          continue_outgoing(e->window, e->atom);
        }
        return;
      }
      default:
        break;
    }
    // The extension's event codes are assigned by the server at run time, so this cannot be a case
    // of the switch.
    if (xfixes_event != 0 && type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
      const auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      Selection* sel = selection_for(e->selection);
      if (sel != nullptr && e->owner != win) ++sel->owner_changes;
    }
  }

  // Handles every event that has arrived; returns how many.
  size_t drain() {
    size_t n = 0;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      handle(ev);
      free(ev);
      ++n;
    }
    return n;
  }

  // Milliseconds poll() may sleep before the deadline; -1 without one.
  int poll_timeout(std::optional<rt::MonoTime> deadline) const {
    int ms = -1;
    if (deadline) {
      const auto left = *deadline - clock.now();
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the caller's
      // loop would spin until the deadline.
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // Capped at a minute, which also keeps the value within int. Callers loop and compute the
      // timeout again, so waking early does no harm.
      ms = left_ms <= 0 ? 0 : int(std::min<int64_t>(left_ms, 60'000));
    }
    if (!outgoing.empty()) ms = ms < 0 ? 1000 : std::min(ms, 1000);
    if (!same_clock_as_system(clock)) ms = ms < 0 ? kInjectedClockSliceMs : std::min(ms, kInjectedClockSliceMs);
    return ms;
  }

  // Serves events until `done` holds or the deadline passes; false then.
  bool pump(rt::MonoTime deadline, const std::function<bool()>& done) {
    for (;;) {
      xcb_flush(conn);
      // Must come before poll(): events that xcb read from the socket while waiting for some reply
      // sit in its own queue, and the descriptor no longer signals them.
      drain();
      // Checked before the deadline, so an answer that has already arrived counts even when time
      // is up.
      if (done()) return true;
      if (xcb_connection_has_error(conn) || clock.now() >= deadline) return false;
      pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
      poll(&p, 1, poll_timeout(deadline));
    }
  }

  // A server time, learnt from a zero-length append to our own window.
  std::optional<xcb_timestamp_t> server_time(rt::MonoTime deadline) {
    stamp.reset();
    // Appending nothing still makes the server send a PropertyNotify with its current time. This
    // relies on the property-change mask that open() sets on our window. The handler stores the
    // time in last_time as well, which request() then uses.
    xcb_change_property(conn, XCB_PROP_MODE_APPEND, win, stamp_prop, XCB_ATOM_INTEGER, 32, 0, nullptr);
    if (!pump(deadline, [&] { return stamp.has_value(); })) return std::nullopt;
    return stamp;
  }

  // ---- reading another owner ----

  // Asks the owner of `selection` to convert it; the notify, or none by the deadline.
  std::optional<xcb_selection_notify_event_t> request(xcb_atom_t selection, xcb_atom_t target,
                                                       rt::MonoTime deadline) {
    notify.reset();
    sel_prop_new = false;
    // Removes what an earlier conversion may have left, so an old value cannot be read as the new
    // answer.
    xcb_delete_property(conn, win, sel_prop);
    xcb_convert_selection(conn, win, selection, target, sel_prop, last_time);
    // Comparing selection and target keeps a late answer to a timed-out request for another target
    // from ending this wait. A returned notify may still be a refusal, so callers check its
    // property for None.
    if (!pump(deadline, [&] { return notify && notify->selection == selection && notify->target == target; })) {
      return std::nullopt;
    }
    return notify;
  }

  // Reads (and deletes) our selection property, following INCR.
  TargetRead take_property(uint64_t budget, rt::Duration piece_wait) {
    TargetRead out;
    Reply<xcb_get_property_reply_t> head;
    // Asks for zero bytes: the reply gives the type and, in bytes_after, the full size, so the
    // budget can be checked before any data is transferred.
    head.reply = xcb_get_property_reply(conn, xcb_get_property(conn, 0, win, sel_prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                                        &head.error);
    if (!head) {
      out.status = TargetRead::Status::readFailed;
      return out;
    }
    if (head->type == XCB_ATOM_NONE) return out;  // noData
    if (head->type == incr) return take_incr(budget, piece_wait);
    const uint64_t size = head->bytes_after;
    if (size > budget) {
      xcb_delete_property(conn, win, sel_prop);
      out.status = TargetRead::Status::tooLarge;
      out.size = size;
      return out;
    }
    Reply<xcb_get_property_reply_t> r;
    // Lengths count 4-byte units, rounded up: 10 bytes ask for 3 units. The server deletes the
    // property only when the read reaches its end; bytes_after other than 0 means the value grew
    // since the first look.
    r.reply = xcb_get_property_reply(
        conn, xcb_get_property(conn, 1, win, sel_prop, XCB_GET_PROPERTY_TYPE_ANY, 0, uint32_t((size + 3) / 4)), &r.error);
    if (!r || r->bytes_after != 0) {
      out.status = TargetRead::Status::readFailed;
      return out;
    }
    out.type = name_of(r->type);
    out.format = r->format;
    out.data.assign(static_cast<const char*>(xcb_get_property_value(r.reply)),
                    size_t(xcb_get_property_value_length(r.reply)));
    out.status = out.data.empty() ? TargetRead::Status::noData : TargetRead::Status::data;
    return out;
  }

  // Collects pieces until an empty one arrives. piece_wait applies to each piece anew, so a steady
  // owner may take longer in total than one piece_wait. Failure, silence or an exceeded budget
  // discards what was collected.
  TargetRead take_incr(uint64_t budget, rt::Duration piece_wait) {
    TargetRead out;
    {
      Reply<xcb_get_property_reply_t> r;
      // Reading with delete set is what tells the owner to start sending, so it happens even
      // though the value is just a size hint.
      r.reply = xcb_get_property_reply(conn, xcb_get_property(conn, 1, win, sel_prop, incr, 0, 1), &r.error);
      const uint64_t lower_bound =
          r && xcb_get_property_value_length(r.reply) >= 4 ? *static_cast<const uint32_t*>(xcb_get_property_value(r.reply)) : 0;
      if (lower_bound > budget) {
        out.status = TargetRead::Status::tooLarge;
        out.size = lower_bound;
        return out;
      }
    }
    // The INCR announcement itself set this flag. Left true, it would end the first wait before
    // any piece had arrived.
    sel_prop_new = false;
    for (;;) {
      // Deleting the property (done by the read above) asks for the next piece.
      if (!pump(clock.now() + piece_wait, [&] { return sel_prop_new; })) {
        out = {};
        out.status = TargetRead::Status::silent;
        return out;
      }
      // Cleared before the piece is read and deleted. The owner writes the next one after that
      // deletion, so its event cannot be wiped out here.
      sel_prop_new = false;
      Reply<xcb_get_property_reply_t> head;
      head.reply = xcb_get_property_reply(
          conn, xcb_get_property(conn, 0, win, sel_prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), &head.error);
      if (!head) {
        out = {};
        out.status = TargetRead::Status::readFailed;
        return out;
      }
      // Checked before the piece is fetched: with a budget of 100000 and 90000 held, a piece of
      // 20000 stops the read and reports 110000, the amount known so far and not the full size.
      if (out.data.size() + head->bytes_after > budget) {
        xcb_delete_property(conn, win, sel_prop);
        out.size = out.data.size() + head->bytes_after;
        out.data.clear();
        out.status = TargetRead::Status::tooLarge;
        return out;
      }
      Reply<xcb_get_property_reply_t> r;
      r.reply = xcb_get_property_reply(
          conn,
          xcb_get_property(conn, 1, win, sel_prop, XCB_GET_PROPERTY_TYPE_ANY, 0, uint32_t((head->bytes_after + 3) / 4)),
          &r.error);
      if (!r) {
        out = {};
        out.status = TargetRead::Status::readFailed;
        return out;
      }
      const int n = xcb_get_property_value_length(r.reply);
      if (n == 0) {
        out.status = out.data.empty() ? TargetRead::Status::noData : TargetRead::Status::data;
        return out;
      }
      // Type and format come from the first piece that has data; later pieces are appended without
      // comparing theirs.
      if (out.type.empty()) {
        out.type = name_of(r->type);
        out.format = r->format;
      }
      out.data.append(static_cast<const char*>(xcb_get_property_value(r.reply)), size_t(n));
    }
  }
};

// The selection must be an element of this state's deque; holding the state is what keeps the
// reference valid.
X11Clipboard::X11Clipboard(std::shared_ptr<State> state, Selection& selection)
    : s_(std::move(state)), sel_(selection) {}
// Siblings may stay: this selection is no longer served.
X11Clipboard::~X11Clipboard() { sel_.content.reset(); }

// Connects, creates a hidden window to own and receive with, and starts serving CLIPBOARD. Returns
// null if the connection, the window or an essential atom fails; the State's destructor then
// closes the connection.
std::unique_ptr<X11Clipboard> X11Clipboard::open(const char* display_name, const rt::Clock& clock) {
  auto s = std::make_shared<State>(clock);
  int screen_number = 0;
  s->conn = xcb_connect(display_name, &screen_number);
  const auto root = screen_root(s->conn, screen_number);
  if (!root) return nullptr;
  s->root = *root;
  const xcb_setup_t* setup = xcb_get_setup(s->conn);
  // The server gives the maximum in 4-byte units: 65535 units are 262140 bytes, less the 24-byte
  // header leaves 262116 for data.
  s->max_bytes = size_t(setup->maximum_request_length) * 4 - kChangePropertyHeader;

  s->win = xcb_generate_id(s->conn);
  // Values must follow the bit order of the mask flags: override-redirect first, then the event
  // mask. Without the property events neither server_time() nor an INCR read would ever finish.
  const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_generic_error_t* err = xcb_request_check(
      s->conn, xcb_create_window_checked(s->conn, XCB_COPY_FROM_PARENT, s->win, s->root, -1, -1, 1, 1, 0,
                                         XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                         XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values));
  if (err) {
    free(err);
    return nullptr;
  }
  const char* title = "Quillora clipboard owner";
  xcb_change_property(s->conn, XCB_PROP_MODE_REPLACE, s->win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      uint32_t(strlen(title)), title);

  s->clipboard = s->atom("CLIPBOARD");
  s->targets = s->atom("TARGETS");
  s->timestamp = s->atom("TIMESTAMP");
  s->multiple = s->atom("MULTIPLE");
  s->incr = s->atom("INCR");
  s->atom_pair = s->atom("ATOM_PAIR");
  s->manager = s->atom("CLIPBOARD_MANAGER");
  s->save_targets = s->atom("SAVE_TARGETS");
  s->sel_prop = s->atom("QL_SELECTION");
  s->stamp_prop = s->atom("QL_TIMESTAMP");
  s->net_wm_pid = s->atom("_NET_WM_PID");
  if (s->clipboard == XCB_ATOM_NONE || s->targets == XCB_ATOM_NONE || s->sel_prop == XCB_ATOM_NONE) return nullptr;

  if (const auto* res = xcb_get_extension_data(s->conn, &xcb_res_id); res != nullptr && res->present) {
    Reply<xcb_res_query_version_reply_t> v;
    v.reply = xcb_res_query_version_reply(s->conn, xcb_res_query_version(s->conn, 1, 2), &v.error);
    // Asking for client ids came with version 1.2 of the extension, so an older server leaves
    // has_res false and pid_of() goes straight to the window property.
    s->has_res = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
  }
  if (const auto* fixes = xcb_get_extension_data(s->conn, &xcb_xfixes_id); fixes != nullptr && fixes->present) {
    Reply<xcb_xfixes_query_version_reply_t> v;
    // XFixes expects the version to be negotiated before its other requests, so this precedes
    // add_selection(), which also depends on xfixes_event being set.
    v.reply = xcb_xfixes_query_version_reply(s->conn, xcb_xfixes_query_version(s->conn, 5, 0), &v.error);
    if (v) s->xfixes_event = fixes->first_event;
  }
  Selection& sel = s->add_selection(s->clipboard);
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(s), sel));
}

// Adds another selection on the same connection and window. Null if the atom fails or the
// selection was ever added before: entries outlive their views, so destroying a view does not let
// its selection be opened again.
std::unique_ptr<X11Clipboard> X11Clipboard::sibling(const char* selection_name) {
  const xcb_atom_t atom = s_->atom(selection_name);
  if (atom == XCB_ATOM_NONE || s_->selection_for(atom) != nullptr) return nullptr;
  Selection& sel = s_->add_selection(atom);
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(s_, sel));
}

WindowId X11Clipboard::window() const { return s_->win; }
size_t X11Clipboard::incr_threshold() const { return s_->max_bytes; }

// Takes the selection with a real server time and replaces the content only after success. While
// the time is awaited, requests are still answered from the old content; on failure that content
// stays in place.
bool X11Clipboard::own(insert::ClipContent content) {
  State& s = *s_;
  const auto time = s.server_time(s.clock.now() + kStampWait);
  if (!time) return false;
  xcb_set_selection_owner(s.conn, s.win, sel_.atom, *time);
  // The server silently ignores a claim dated before the selection's last change, so asking who
  // owns it is the way to learn whether it worked.
  if (s.selection_owner(sel_.atom) != s.win) return false;
  sel_.content = std::move(content);
  sel_.own_time = *time;
  // A loss seen while taking it again was the loss of what we owned before.
  std::erase_if(sel_.events, [](const ClipboardEvent& e) { return e.kind == ClipboardEvent::Kind::lost; });
  return true;
}

void X11Clipboard::disown() {
  State& s = *s_;
  if (!sel_.content) return;
  sel_.content.reset();
  if (s.selection_owner(sel_.atom) == s.win) {
    // Releasing with own_time protects a newer owner: if someone takes the selection after the
    // check above, the server ignores this request as outdated.
    xcb_set_selection_owner(s.conn, XCB_WINDOW_NONE, sel_.atom, sel_.own_time);
    s.selection_owner(sel_.atom);  // a round trip: others see it gone from now on
  }
}

// Queued losses are handled first; the server is then asked as well, since a new owner may not
// have reached us as an event yet.
bool X11Clipboard::owns() {
  State& s = *s_;
  s.drain();
  return sel_.content.has_value() && s.selection_owner(sel_.atom) == s.win;
}

// Stays 0 on a server without XFixes, so an unchanged count there does not prove an unchanged
// owner.
uint32_t X11Clipboard::owner_changes() {
  s_->drain();
  return sel_.owner_changes;
}

TargetList X11Clipboard::list_targets(rt::MonoTime deadline) {
  State& s = *s_;
  TargetList list;
  if (s.selection_owner(sel_.atom) == XCB_WINDOW_NONE) {
    list.status = TargetList::Status::noOwner;
    return list;
  }
  // Refreshes last_time, so the request carries a current time; an owner may refuse one dated
  // before it took the selection.
  if (!s.server_time(deadline)) {
    list.status = TargetList::Status::failed;
    return list;
  }
  const auto n = s.request(sel_.atom, s.targets, deadline);
  if (!n) {
    list.status = TargetList::Status::silent;
    return list;
  }
  if (n->property == XCB_ATOM_NONE) {
    list.status = TargetList::Status::refused;
    return list;
  }
  // 4097 atoms are enough to tell a list that is too long.
  const TargetRead r = s.take_property(4 * 4097 + 4, deadline - s.clock.now());
  if (r.status == TargetRead::Status::tooLarge) {
    list.status = TargetList::Status::ok;
    // The names were never read. The placeholders just give the caller a list of 4097 entries, so
    // its length shows it is too long.
    list.targets.assign(4097, "?");
    return list;
  }
  if (r.status != TargetRead::Status::data || r.format != 32) {
    list.status = TargetList::Status::refused;
    return list;
  }
  std::vector<xcb_atom_t> atoms(r.data.size() / 4);
  // Copied rather than cast, because a string's bytes need not be aligned for 32-bit atoms.
  std::memcpy(atoms.data(), r.data.data(), atoms.size() * 4);
  list.status = TargetList::Status::ok;
  list.targets = s.atom_names(atoms);
  return list;
}

// The deadline bounds the wait for the owner's answer. For an INCR transfer the time left at entry
// becomes the limit for each piece: with 2 s left, every piece may take up to 2 s.
TargetRead X11Clipboard::read_target(const std::string& target, uint64_t budget, rt::MonoTime deadline) {
  State& s = *s_;
  const rt::Duration piece_wait = deadline - s.clock.now();
  const xcb_atom_t atom = s.atom(target);
  if (atom == XCB_ATOM_NONE) return {};
  const auto n = s.request(sel_.atom, atom, deadline);
  if (!n) {
    TargetRead silent;
    silent.status = TargetRead::Status::silent;
    return silent;
  }
  if (n->property == XCB_ATOM_NONE) return {};  // refused: no data
  return s.take_property(budget, piece_wait);
}

uint32_t X11Clipboard::window_pid(WindowId window) { return s_->pid_of(xcb_window_t(window)); }

// Returns once events were handled, the wake fired or the deadline passed; a poll that merely
// timed out goes round again. It reports no reason, so the caller checks take_events() and its own
// state afterwards.
void X11Clipboard::wait(std::optional<rt::MonoTime> deadline, const hook::HookWake& wake) {
  State& s = *s_;
  for (;;) {
    xcb_flush(s.conn);
    if (s.drain() > 0) return;
    s.drop_stalled_outgoing();
    if (xcb_connection_has_error(s.conn)) {
      // Without a connection nothing can happen but the wake.
      pollfd p{wake.fd(), POLLIN, 0};
      // The broken connection's descriptor is left out, since it could report ready at once and
      // turn the caller's loop into a busy one.
      poll(&p, 1, s.poll_timeout(deadline));
      if (p.revents & POLLIN) wake.drain();
      return;
    }
    if (deadline && s.clock.now() >= *deadline) return;
    pollfd p[2] = {{xcb_get_file_descriptor(s.conn), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    poll(p, 2, s.poll_timeout(deadline));
    if (p[1].revents & POLLIN) {
      wake.drain();
      s.drain();
      return;
    }
  }
}

// Handles what has arrived first, so the result is up to date, and leaves the list empty; each
// event is returned once.
std::vector<ClipboardEvent> X11Clipboard::take_events() {
  s_->drain();
  return std::exchange(sel_.events, {});
}

// Asks a running clipboard manager to save our content, so that it can outlive us. The manager
// fetches the data through ordinary requests, which are served while request() pumps; content must
// therefore stay owned until this returns. True means the manager answered without refusing.
bool X11Clipboard::hand_over(rt::MonoTime deadline) {
  State& s = *s_;
  // Clipboard managers save the clipboard only.
  if (sel_.atom != s.clipboard || !sel_.content || s.manager == XCB_ATOM_NONE ||
      s.selection_owner(s.manager) == XCB_WINDOW_NONE) {
    return false;
  }
  if (!s.server_time(deadline)) return false;
  const auto n = s.request(s.manager, s.save_targets, deadline);
  return n && n->property != XCB_ATOM_NONE;
}

}  // namespace ql::engine::platform::linux_x11
