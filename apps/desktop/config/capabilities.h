#pragma once
// Which window may call which command. One list, kCommandList, names every
// application command with the one window allowed to call it; the window
// capabilities, the resolved table the shell checks before dispatch and the
// command layer's own window gate all come from it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::config {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kWidgetWindow = "widget";

// An application command and the label of the only window that may call it.
struct CommandWindow {
  std::string_view command;
  std::string_view window;
};

// The 52 application commands.
std::span<const CommandWindow> command_list();

// The shell's own commands that pages may be granted.
inline constexpr std::string_view kShellEventListen = "shell:event_listen";
inline constexpr std::string_view kShellEventUnlisten = "shell:event_unlisten";
inline constexpr std::string_view kShellStartDrag = "shell:window_start_drag";
inline constexpr std::string_view kShellToggleMaximize = "shell:window_toggle_maximize";

// The window a command requires (the command layer's gate reads this), or
// nullopt for a name that is not an application command.
std::optional<std::string_view> required_window(std::string_view command);

// "allow-account-get" for account_get; "deny-…" for its twin.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// A permission: one identifier allowing or denying exactly one command.
struct Permission {
  std::string id;
  std::string command;
  bool allow = true;
};

// A capability: the permissions one window receives.
struct Capability {
  std::string id;
  std::string window;
  std::vector<std::string> permissions;
};

// Every permission of the program: allow and deny for each application
// command and for each shell command.
std::vector<Permission> all_permissions();

// The two built-in capabilities, "main-window" and "widget-window".
std::vector<Capability> builtin_capabilities();

// One resolved entry: a command and the windows admitted to call it.
struct Grant {
  std::string command;
  std::vector<std::string> windows;
};

// The table the shell checks for every call from a page.
class CapabilityTable {
 public:
  // Resolves capabilities against permissions; an unknown permission id is
  // an error text (the built-in set never has one; a test asserts it).
  static std::optional<CapabilityTable> resolve(const std::vector<Permission>& permissions,
                                                const std::vector<Capability>& capabilities,
                                                std::string* error = nullptr);
  // The built-in table.
  static const CapabilityTable& builtin();

  CapabilityTable() = default;
  explicit CapabilityTable(std::vector<Grant> grants);

  // True when window may call command. Calls from pages that are not the
  // program's own are never allowed.
  bool allows(std::string_view command, std::string_view window, bool own_page) const;
  // Whether the table knows the command at all (for "not found" answers).
  bool knows(std::string_view command) const;

  // A copy with one more window admitted to command (tests add commands).
  CapabilityTable with_grant(std::string_view command, std::string_view window) const;

  const std::vector<Grant>& grants() const { return grants_; }

 private:
  std::vector<Grant> grants_;  // sorted by command
};

}  // namespace quillora::config
