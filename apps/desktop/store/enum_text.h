#pragma once
// Closed enumerations that travel as fixed texts: each enumeration lists its
// texts in ordinal order in an EnumTexts specialisation.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillora::store {

template <typename E>
struct EnumTexts;  // static constexpr std::array<std::string_view, N> texts

template <typename E>
constexpr std::string_view enum_text(E value) {
  return EnumTexts<E>::texts[static_cast<size_t>(value)];
}

// The value whose text equals text exactly, case included.
template <typename E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::texts;
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Enumerations shared by the settings and the takes.

enum class EngineChoice : uint8_t { Cloud, Local };
enum class PolishMode : uint8_t { Cleanup, Prompt, Formal };
enum class CloudTier : uint8_t { Cloud, CloudAccurate };
enum class LocalTier : uint8_t { LocalEnglish, LocalLive, LocalLite, LocalStandard, LocalPro };
// A tier as stored in a take.
enum class TierId : uint8_t { Cloud, CloudAccurate, LocalEnglish, LocalLive, LocalLite, LocalStandard, LocalPro };

template <>
struct EnumTexts<EngineChoice> {
  static constexpr std::array<std::string_view, 2> texts{"cloud", "local"};
};
template <>
struct EnumTexts<PolishMode> {
  static constexpr std::array<std::string_view, 3> texts{"cleanup", "prompt", "formal"};
};
template <>
struct EnumTexts<CloudTier> {
  static constexpr std::array<std::string_view, 2> texts{"cloud", "cloud-accurate"};
};
template <>
struct EnumTexts<LocalTier> {
  static constexpr std::array<std::string_view, 5> texts{"local-english", "local-live", "local-lite",
                                                          "local-standard", "local-pro"};
};
template <>
struct EnumTexts<TierId> {
  static constexpr std::array<std::string_view, 7> texts{"cloud",      "cloud-accurate", "local-english", "local-live",
                                                          "local-lite", "local-standard", "local-pro"};
};

}  // namespace quillora::store
