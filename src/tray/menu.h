// The launcher's menu as data: its items top to bottom and what each shows
// while the server runs or not. The kit only draws what this says.
#pragma once

#include <span>
#include <string_view>

namespace veltrano::tray {

enum class MenuItem { Status, Start, Stop, OpenAdmin, Quit };

struct MenuEntry {
  bool separator = false;
  MenuItem item = MenuItem::Status;  // unused for a separator
  std::string_view title;            // as first shown
  std::string_view tooltip;          // empty = none
};

// The menu, top to bottom.
std::span<const MenuEntry> menuLayout();

// The status item itself: no title text, this tooltip.
inline constexpr std::string_view kStatusItemTooltip = "Veltrano Server";

struct ItemView {
  std::string_view title;
  bool enabled = false;
};

// What an item shows while the server runs (or not).
ItemView itemView(MenuItem item, bool running);

}  // namespace veltrano::tray
