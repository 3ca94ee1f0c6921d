/*
 * Turns one list of commands and windows into the table that decides which window may make which
 * call. builtin_capabilities and all_permissions both walk kCommandList, so the ids that a
 * capability names also exist as permissions. CapabilityTable::resolve joins the two by id, takes
 * the denials away and hands the grants to the constructor, which sorts them for the binary search
 * in allows. The built-in table is made once and then only read.
 */
#include "config/capabilities.h"

#include <algorithm>
#include <array>
#include <map>

namespace quillora::config {

namespace {

constexpr std::string_view M = kMainWindow;
constexpr std::string_view W = kWidgetWindow;

// The array size must match the entries. One entry too many does not compile, but one too few
// leaves an entry with empty names, which builtin_capabilities would hand to the widget because
// its window is not kMainWindow.
constexpr std::array<CommandWindow, 52> kCommandList{{
    {"app_bootstrap", M}, {"app_window_control", M}, {"app_open_external", M}, {"app_quit", M},
    {"account_get", M}, {"account_refresh", M}, {"account_sign_in_begin", M},
    {"account_sign_in_cancel", M}, {"account_sign_out", M},
    {"status_get", M}, {"stats_get", M}, {"dictation_start", M}, {"dictation_stop", M},
    {"takes_list", M}, {"takes_delete", M}, {"takes_copy", M}, {"takes_retry", M},
    {"takes_polish_retry", M},
    {"dictionary_list", M}, {"dictionary_counts", M}, {"dictionary_create", M},
    {"dictionary_update", M}, {"dictionary_bulk", M}, {"dictionary_test", M},
    {"bindings_get", M}, {"bindings_presets", M}, {"bindings_check", M}, {"bindings_set", M},
    {"bindings_capture_begin", M}, {"bindings_capture_cancel", M}, {"bindings_set_paused", M},
    {"diag_hook_reinstall", M},
    {"settings_get", M}, {"settings_update", M}, {"audio_devices_list", M},
    {"widget_reset_position", M},
    {"engines_catalog", M}, {"engines_local_status", M}, {"engines_local_download", M},
    {"engines_local_control", M}, {"engines_local_runtime_action", M},
    {"updates_check", M}, {"updates_install", M},
    {"widget_ready", W}, {"widget_toggle_recording", W}, {"widget_anim_done", W},
    {"widget_region", W}, {"widget_hover", W}, {"widget_open_details", W},
    {"widget_drag_begin", W}, {"widget_drag_end", W}, {"widget_open_menu", W},
}};

constexpr std::array<std::string_view, 4> kShellCommands{
    kShellEventListen, kShellEventUnlisten, kShellStartDrag, kShellToggleMaximize};

// Shell commands each window receives besides its application commands.
constexpr std::array<std::string_view, 4> kMainShellGrants{
    kShellEventListen, kShellEventUnlisten, kShellStartDrag, kShellToggleMaximize};
constexpr std::array<std::string_view, 2> kWidgetShellGrants{kShellEventListen,
                                                             kShellEventUnlisten};

// Folds '_', ':' and '|' into '-', so shell:event_listen becomes shell-event-listen. The form
// cannot be turned back into a command, so Permission has to carry the command name as well.
std::string permission_form(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  std::replace(out.begin(), out.end(), ':', '-');
  std::replace(out.begin(), out.end(), '|', '-');
  return out;
}

}  // namespace

std::span<const CommandWindow> command_list() { return kCommandList; }

std::optional<std::string_view> required_window(std::string_view command) {
  for (const auto& c : kCommandList)
    if (c.command == command) return c.window;
  return std::nullopt;
}

std::string allow_permission(std::string_view command) { return "allow-" + permission_form(command); }
std::string deny_permission(std::string_view command) { return "deny-" + permission_form(command); }

std::vector<Permission> all_permissions() {
  std::vector<Permission> out;
  auto add = [&](std::string_view command) {
    out.push_back({allow_permission(command), std::string(command), true});
    out.push_back({deny_permission(command), std::string(command), false});
  };
  for (const auto& c : kCommandList) add(c.command);
  for (auto s : kShellCommands) add(s);
  return out;
}

std::vector<Capability> builtin_capabilities() {
  Capability main{"main-window", std::string(kMainWindow), {}};
  Capability widget{"widget-window", std::string(kWidgetWindow), {}};
  // Any window other than main falls to the widget here, so a third window label would need a
  // branch of its own.
  for (const auto& c : kCommandList)
    (c.window == kMainWindow ? main : widget).permissions.push_back(allow_permission(c.command));
  for (auto s : kMainShellGrants) main.permissions.push_back(allow_permission(s));
  for (auto s : kWidgetShellGrants) widget.permissions.push_back(allow_permission(s));
  return {main, widget};
}

std::optional<CapabilityTable> CapabilityTable::resolve(const std::vector<Permission>& permissions,
                                                        const std::vector<Capability>& capabilities,
                                                        std::string* error) {
  // Holds pointers into permissions, valid during this call. Of two permissions with the same id,
  // the later one wins.
  std::map<std::string, const Permission*, std::less<>> by_id;
  for (const auto& p : permissions) by_id[p.id] = &p;
  std::map<std::string, std::vector<std::string>> allowed;
  std::map<std::string, std::vector<std::string>> denied;
  for (const auto& cap : capabilities) {
    for (const auto& id : cap.permissions) {
      auto it = by_id.find(id);
      if (it == by_id.end()) {
        if (error) *error = "capability " + cap.id + " names unknown permission " + id;
        return std::nullopt;
      }
      // Windows are gathered per command across all capabilities before anything is decided, so a
      // denial in one capability also beats an allowance for the same window in another, whatever
      // their order.
      auto& list = (it->second->allow ? allowed : denied)[it->second->command];
      if (std::find(list.begin(), list.end(), cap.window) == list.end()) list.push_back(cap.window);
    }
  }
  std::vector<Grant> grants;
  for (auto& [command, windows] : allowed) {
    std::vector<std::string> kept;
    // For a command without denials, operator[] creates an empty list, and the filter keeps its
    // windows.
    const auto& deny = denied[command];
    for (auto& w : windows)
      if (std::find(deny.begin(), deny.end(), w) == deny.end()) kept.push_back(w);
    // A command whose windows were all denied gets no grant, so allows refuses it just like an
    // unlisted name.
    if (!kept.empty()) grants.push_back({command, std::move(kept)});
  }
  return CapabilityTable(std::move(grants));
}

const CapabilityTable& CapabilityTable::builtin() {
  // The dereference relies on resolve succeeding: an id in builtin_capabilities that
  // all_permissions does not produce would leave nothing to dereference.
  static const CapabilityTable table = *resolve(all_permissions(), builtin_capabilities());
  return table;
}

CapabilityTable::CapabilityTable(std::vector<Grant> grants) : grants_(std::move(grants)) {
  // allows uses a binary search, so this order must hold for grants from any source, including the
  // one that with_grant appends at the end.
  std::sort(grants_.begin(), grants_.end(),
            [](const Grant& a, const Grant& b) { return a.command < b.command; });
}

bool CapabilityTable::allows(std::string_view command, std::string_view window,
                             bool own_page) const {
  // No grant can outweigh this: a foreign page is refused before the table is consulted.
  if (!own_page) return false;
  auto it = std::lower_bound(grants_.begin(), grants_.end(), command,
                             [](const Grant& g, std::string_view c) { return g.command < c; });
  if (it == grants_.end() || it->command != command) return false;
  return std::find(it->windows.begin(), it->windows.end(), window) != it->windows.end();
}

// Being known is not being allowed. A listed command whose windows were all denied is still known,
// so a caller can tell a refusal from an unknown name.
bool CapabilityTable::knows(std::string_view command) const {
  if (required_window(command)) return true;
  for (const auto& g : grants_)
    if (g.command == command) return true;
  for (auto s : kShellCommands)
    if (s == command) return true;
  return false;
}

// Admitting a window that already has the command changes nothing in the copy.
CapabilityTable CapabilityTable::with_grant(std::string_view command, std::string_view window) const {
  std::vector<Grant> grants = grants_;
  auto it = std::find_if(grants.begin(), grants.end(),
                         [&](const Grant& g) { return g.command == command; });
  if (it == grants.end()) {
    grants.push_back({std::string(command), {std::string(window)}});
  } else if (std::find(it->windows.begin(), it->windows.end(), window) == it->windows.end()) {
    it->windows.emplace_back(window);
  }
  return CapabilityTable(std::move(grants));
}

}  // namespace quillora::config
