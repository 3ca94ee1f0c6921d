#pragma once
// A notification area for the tray tests: an XEmbed tray manager on an X
// connection of its own, as a panel runs one. It owns the display's tray
// selection (when free) and embeds every icon that asks to dock: reparented
// into its mapped window, sized to a slot, and mapped while the icon's
// _XEMBED_INFO asks to be. Xlib's macros stay in the .cpp.

#include <vector>

struct _XDisplay;

namespace quillora::shell::test {

class EmbeddingTray {
 public:
  EmbeddingTray();
  ~EmbeddingTray();  // the icons go back to the root window
  EmbeddingTray(const EmbeddingTray&) = delete;
  EmbeddingTray& operator=(const EmbeddingTray&) = delete;

  bool owns_selection() const { return owns_; }
  // Answers the dock requests and icon changes that have arrived.
  void serve();
  // The embedded icon windows that exist and are mapped, after serving.
  std::vector<unsigned long> shown_icons();
  // Presses and releases button (XTest) over the middle of icon.
  void click(unsigned long icon, unsigned button);

 private:
  void show_as_asked(unsigned long icon);

  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  bool owns_ = false;
  std::vector<unsigned long> icons_;
};

}  // namespace quillora::shell::test
