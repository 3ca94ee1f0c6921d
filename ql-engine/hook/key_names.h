#pragma once
// Key code names: the physical-key vocabulary shared by binding texts, the
// hook's pressed-key sets and key reports ("KeyA", "ControlLeft", "Numpad7",
// "MediaPlayPause"; mouse buttons "Mouse1" to "Mouse5"). Keys arrive as
// Windows-style key events (virtual key, scan code, extended flag); the tables
// here turn them into names and back. Everything is a pure lookup except
// is_key_down, which asks a KeyStateSource.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "hook/key_state_source.h"

namespace ql::engine::hook {

// A set-1 scan code byte with the extended (E0) flag.
struct ScanCode {
  uint8_t code = 0;
  bool extended = false;
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

// Name of a key event; none for VK_PACKET and for keys the tables do not know.
// Letters, digits and punctuation are named by their scan code (their position),
// a few special keys by their virtual key.
std::optional<std::string_view> key_code_name(uint32_t vk, uint32_t scan, bool extended);

// Name of a virtual key: F1..F24, then the virtual-key table.
std::optional<std::string_view> vk_name(uint32_t vk);

// Virtual key of a name (exact, case-sensitive); none for names only known by scan code.
std::optional<uint32_t> key_code_to_vk(std::string_view name);

// Scan code of a name: the first scan-code table entry that carries it.
std::optional<ScanCode> key_code_to_scan(std::string_view name);

enum class Modifier : uint8_t { ctrl = 0, alt = 1, shift = 2, meta = 3 };
inline constexpr Modifier kModifiers[] = {Modifier::ctrl, Modifier::alt, Modifier::shift,
                                          Modifier::meta};

// "Ctrl", "Alt", "Shift" or "Meta".
std::string_view modifier_name(Modifier modifier);

// The two keys that give a modifier, left first ("AltLeft", "AltRight").
std::array<std::string_view, 2> modifier_keys(Modifier modifier);

// The modifier a key stands for: ControlLeft/ControlRight give Ctrl, and so on.
std::optional<Modifier> modifier_of(std::string_view name);

// True for the keys that type a character (letters, digits, punctuation, Space,
// the numeric pad's digits and operators). Their names are never reported.
bool is_typing_key(std::string_view name);
inline bool is_printable_key_name(std::string_view name) { return is_typing_key(name); }

// True when text is prefix followed by exactly one byte in [first, last].
bool name_with_char_in_range(std::string_view text, std::string_view prefix, char first,
                             char last);
inline bool match_numbered_key_name(std::string_view text, std::string_view prefix, char first,
                                    char last) {
  return name_with_char_in_range(text, prefix, first, last);
}

// True exactly for "Mouse3", "Mouse4" and "Mouse5", the buttons that can be bound.
bool is_mouse_binding_button(std::string_view name);

// Mouse button number 1..5 of "Mouse1".."Mouse5"; none for anything else.
std::optional<uint8_t> mouse_button_number(std::string_view name);

// Whether the key of a name is physically down now: down when any of its
// virtual keys is down, else unknown when no virtual key can be found for the
// name ("Mouse1", "Mouse2", unknown names) or the system cannot tell for one
// of them, else up.
KeyState is_key_down(std::string_view name, const KeyStateSource& keys);

// The tables themselves, in their lookup order (first match wins).
struct ScanCodeEntry {
  uint8_t code;
  bool extended;
  std::string_view name;
};
struct VirtualKeyEntry {
  uint32_t vk;
  std::string_view name;
};
std::span<const ScanCodeEntry> scan_code_table();      // 147 entries
std::span<const VirtualKeyEntry> virtual_key_table();  // 63 rows, ascending vk

inline constexpr uint32_t kVkPacket = 0xE7;
inline constexpr uint32_t kVkF1 = 0x70;
inline constexpr uint32_t kVkF24 = 0x87;

}  // namespace ql::engine::hook
