#pragma once
// The widget's context menu: the recognition engine and the dictation
// language, "Open Quillora" and "Hide widget". It is built anew from the
// voice settings each time it opens; a voice choice is applied as a settings
// patch on a thread of its own ("ql-menu-settings").

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/settings_store.h"
#include "shell/shell.h"
#include "store/settings.h"
#include "store/store_context.h"

namespace quillora::widget {

inline constexpr std::string_view kMenuOpen = "widget-menu:open";
inline constexpr std::string_view kMenuHide = "widget-menu:hide";
inline constexpr std::string_view kMenuEnginePrefix = "widget-menu:engine:";
inline constexpr std::string_view kMenuLanguagePrefix = "widget-menu:lang:";

// The five top entries with the Engine and Language submenus, checks set
// from the voice settings.
std::vector<shell::MenuItem> widget_menu_items(const store::Voice& voice);

// show_widget_menu: pops the menu for these voice settings up over the
// widget window and returns at once; the shell's error text when it cannot.
std::optional<std::string> show_widget_menu(shell::Shell& shell, const store::Voice& voice);

// What choosing an entry does, for the menu handler.
struct WidgetMenuActions {
  std::function<void()> show_main_window;
  std::function<void()> hide_widget;  // posted to the event-loop thread by the caller
  std::function<void(nlohmann::json voice_patch)> apply_voice_patch;
};
// Handles a "widget-menu:" entry; false for an id that is not one (or an
// unaccepted language code, which is ignored).
bool handle_widget_menu_item(std::string_view item_id, const WidgetMenuActions& actions);

// The voice patch of a chosen entry: {"engine": "cloud"|"local"} or
// {"language": code|"auto"}; none for other entries and unaccepted codes.
std::optional<nlohmann::json> menu_voice_patch(std::string_view item_id);

// Applies {"voice": patch} against the revision read just before; a refusal
// is logged ("settings", "menuPatchFailed", {"code"}) and otherwise dropped.
void apply_menu_settings_patch(settings::SettingsStore& store, settings::SettingsPushTargets& targets,
                               const store::StoreContext& ctx, const nlohmann::json& voice_patch);

// Its second step: the patch made against expected_revision (a change saved
// since then refuses it as a conflict).
void submit_menu_settings_patch(settings::SettingsStore& store, settings::SettingsPushTargets& targets,
                                const store::StoreContext& ctx, const nlohmann::json& voice_patch,
                                uint32_t expected_revision);

// The same on thread "ql-menu-settings"; an empty thread when it could not
// start (the choice is then lost). The caller detaches or joins it.
std::jthread spawn_menu_settings_patch(settings::SettingsStore& store, settings::SettingsPushTargets& targets,
                                       store::StoreContext ctx, nlohmann::json voice_patch);

}  // namespace quillora::widget
