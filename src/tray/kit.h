// What the launcher needs of a desktop's status-item kit, and the inbox that
// carries clicks from the kit's thread to the menu logic.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace veltrano::tray {

// A one-slot mailbox of item clicks. deliver() never blocks the kit's thread:
// a click that finds one still pending is dropped. The menu logic waits on
// fd() (readable while a click is pending) and takes it. Thread-safe.
class ClickInbox {
 public:
  ClickInbox();
  ~ClickInbox();
  ClickInbox(const ClickInbox&) = delete;
  ClickInbox& operator=(const ClickInbox&) = delete;

  // False when the click was dropped.
  bool deliver(int item);
  std::optional<int> take();
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;  // eventfd
  std::mutex mu_;
  std::optional<int> pending_;  // guarded by mu_
};

// A status item with a menu. Every operation but run() may be called from any
// thread, before or while run() runs; they never wait for the desktop.
class MenuKit {
 public:
  virtual ~MenuKit() = default;

  // Runs the desktop's event loop on the calling (main) thread. Calls
  // `ready` on a thread of its own once the status item exists, and `exit`
  // on the calling thread once the loop has ended (after quit()); returns
  // after `ready` has returned too.
  virtual void run(std::function<void()> ready, std::function<void()> exit) = 0;

  // iconPath: a PNG file; its name without ".png" is the icon's name.
  virtual void setIcon(const std::string& iconPath) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setTooltip(const std::string& tooltip) = 0;

  // Items get the ids 0, 1, 2… in the order added; separators take none.
  virtual int addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;
  virtual void setItemTitle(int item, const std::string& title) = 0;
  virtual void setItemEnabled(int item, bool enabled) = 0;

  // Ends the event loop; only the first request counts.
  virtual void quit() = 0;

  // Where the clicks of the items arrive.
  ClickInbox& clicks() noexcept { return clicks_; }

 private:
  ClickInbox clicks_;
};

}  // namespace veltrano::tray
