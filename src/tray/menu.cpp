/*
 * Holds the menu's fixed rows and maps an item and the server's state to a title and whether it
 * can be clicked.
 */
#include "tray/menu.h"

#include <array>

namespace veltrano::tray {

namespace {

// The five items, separators skipped, are added in the order of the enum. Open Admin UI and Quit
// keep these titles for good, as status updates rewrite just the first three items.
constexpr std::array<MenuEntry, 7> kLayout = {{
    {false, MenuItem::Status, "Status: stopped", ""},
    {true, MenuItem::Status, "", ""},
    {false, MenuItem::Start, "Start Server", "Start the Veltrano companion server"},
    {false, MenuItem::Stop, "Stop Server", "Stop the Veltrano companion server"},
    {false, MenuItem::OpenAdmin, "Open Admin UI", "Open the household admin page in your browser"},
    {true, MenuItem::Status, "", ""},
    {false, MenuItem::Quit, "Quit", "Stop the server and quit"},
}};

}  // namespace

std::span<const MenuEntry> menuLayout() { return kLayout; }

ItemView itemView(MenuItem item, bool running) {
  switch (item) {
    case MenuItem::Status:
      // Information only: never clickable.
      return {running ? "Status: running" : "Status: stopped", false};
    case MenuItem::Start:
      return {"Start Server", !running};
    case MenuItem::Stop:
      return {"Stop Server", running};
    case MenuItem::OpenAdmin:
      return {"Open Admin UI", true};
    case MenuItem::Quit:
      return {"Quit", true};
  }
  // Reached only by a value outside the enum; gives an empty, disabled item.
  return {};
}

}  // namespace veltrano::tray
