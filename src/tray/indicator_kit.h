// The status-item kit of Linux desktops: a StatusNotifier item with its menu
// exported over the session bus (AppIndicator, GTK 3). Without a display it
// runs without a menu; without a tray host on the bus it says so and goes on.
#pragma once

#include <memory>

#include "tray/kit.h"

namespace veltrano::tray {

class IndicatorKit final : public MenuKit {
 public:
  IndicatorKit();
  ~IndicatorKit() override;

  void run(std::function<void()> ready, std::function<void()> exit) override;
  void setIcon(const std::string& iconPath) override;
  void setTitle(const std::string& title) override;
  void setTooltip(const std::string& tooltip) override;
  int addItem(const std::string& title, const std::string& tooltip) override;
  void addSeparator() override;
  void setItemTitle(int item, const std::string& title) override;
  void setItemEnabled(int item, bool enabled) override;
  void quit() override;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace veltrano::tray
