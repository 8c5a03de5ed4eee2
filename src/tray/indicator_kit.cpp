/*
 * Shows the tray menu through GTK and AppIndicator while letting other threads change it. Setters
 * wrap their work in closures that go into a queue under a mutex; an idle callback empties the
 * queue on the loop's thread, which alone touches the widgets. Clicks travel the other way, from a
 * widget's signal into the click inbox. run() keeps the calling thread in the loop, or in a plain
 * wait when there is no display, until quit() is called, and joins the menu logic's thread before
 * returning.
 */
#include "tray/indicator_kit.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace veltrano::tray {

// GTK may only be touched on the thread running its loop: every operation
// is queued here and run there, in order, by one idle callback.
struct IndicatorKit::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> ops;  // guarded by mu
  // Nonzero while an idle callback is scheduled and has not yet taken its batch, so a burst of
  // posts shares one callback.
  guint drainSource = 0;                  // guarded by mu
  bool headless = false;                  // guarded by mu
  bool quitRequested = false;             // guarded by mu
  std::atomic<int> nextId{0};

  // Only on the loop's thread:
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<int, GtkWidget*> items;
  guint nameWatch = 0;
  bool hostMissing = false;
  ClickInbox* clicks = nullptr;

  void post(std::function<void()> op) {
    std::lock_guard lk(mu);
    // Without a display no loop will ever run the queue, so operations are dropped instead of
    // piling up.
    if (headless) return;
    ops.push_back(std::move(op));
    if (drainSource == 0) drainSource = g_idle_add(&State::drain, this);
  }

  static gboolean drain(gpointer self) {
    auto* s = static_cast<State*>(self);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(s->mu);
      batch.swap(s->ops);
      // Cleared under the same lock as the swap: an operation posted from here on sees 0 and
      // schedules a new callback, so none is left stranded in the queue.
      s->drainSource = 0;
    }
    // Run without the lock, so an operation may itself post, and other threads can queue more
    // meanwhile, without a deadlock.
    for (auto& op : batch) op();
    return G_SOURCE_REMOVE;
  }

  static void activated(GtkMenuItem* item, gpointer self) {
    auto* s = static_cast<State*>(self);
    // The id is stored in the pointer value itself. Id 0 is stored as a null pointer and still
    // reads back as 0.
    int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "veltrano-item"));
    s->clicks->deliver(id);
  }

  static void hostAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* s = static_cast<State*>(self);
    // hostMissing starts false, so a host that is there from the beginning is not logged; only one
    // that comes after a reported absence is.
    if (s->hostMissing) core::logLine("tray: a tray host appeared on the session bus; the menu is shown");
    s->hostMissing = false;
  }

  static void hostVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* s = static_cast<State*>(self);
    if (s->hostMissing) return;
    s->hostMissing = true;
    core::logLine(
        "tray: no tray host (org.kde.StatusNotifierWatcher) on the session bus, so the menu cannot be shown; "
        "the server is still managed: stop it with Ctrl+C or SIGTERM");
  }
};

IndicatorKit::IndicatorKit() : s_(std::make_unique<State>()) { s_->clicks = &clicks(); }

IndicatorKit::~IndicatorKit() {
  std::lock_guard lk(s_->mu);
  // The scheduled callback holds a raw pointer to the state, so it must be removed before the
  // state is freed.
  if (s_->drainSource != 0) g_source_remove(s_->drainSource);
  if (s_->nameWatch != 0) g_bus_unwatch_name(s_->nameWatch);
  if (s_->indicator != nullptr) g_object_unref(s_->indicator);
}

void IndicatorKit::run(std::function<void()> ready, std::function<void()> exit) {
  if (!gtk_init_check(nullptr, nullptr)) {
    core::logLine(
        "tray: no display to show the menu on; running without it. The server is still managed: "
        "stop it with Ctrl+C or SIGTERM");
    {
      std::lock_guard lk(s_->mu);
      s_->headless = true;
    }
    // The menu logic runs here too, as it manages the server. Its menu calls have no effect, but
    // addItem still hands out ids.
    std::thread menuLogic(std::move(ready));
    {
      std::unique_lock lk(s_->mu);
      // The predicate also covers a quit() that came before this wait began, whose notification
      // nobody would have heard.
      s_->cv.wait(lk, [&] { return s_->quitRequested; });
    }
    exit();
    menuLogic.join();
    return;
  }

  s_->indicator = app_indicator_new("veltrano-tray", "network-server", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  s_->menu = gtk_menu_new();
  app_indicator_set_menu(s_->indicator, GTK_MENU(s_->menu));
  app_indicator_set_status(s_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // GIO reports the name's current owner, or its absence, soon after the watch starts, so a
  // missing host is noticed at once and not only when one leaves.
  s_->nameWatch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   &State::hostAppeared, &State::hostVanished, s_.get(), nullptr);

  // The menu logic starts the server from this thread, and the server's
  // parent-death signal follows the thread that started it: it lives until
  // the logic has stopped the server.
  std::thread menuLogic(std::move(ready));
  gtk_main();
  exit();
  // quit() may end the loop while the menu logic is still finishing; destroying a thread object
  // that was not joined would terminate the program.
  menuLogic.join();
}

void IndicatorKit::setIcon(const std::string& iconPath) {
  // The icon is looked up by name in a theme directory: "/opt/v/tray.png" becomes directory
  // "/opt/v" and name "tray".
  std::filesystem::path p(iconPath);
  s_->post([s = s_.get(), dir = p.parent_path().string(), name = p.stem().string()] {
    app_indicator_set_icon_theme_path(s->indicator, dir.c_str());
    app_indicator_set_icon_full(s->indicator, name.c_str(), "Veltrano Server");
  });
}

void IndicatorKit::setTitle(const std::string& title) {
  s_->post([s = s_.get(), title] { app_indicator_set_label(s->indicator, title.c_str(), ""); });
}

void IndicatorKit::setTooltip(const std::string& tooltip) {
  // Tray hosts show the item's title as its tooltip.
  s_->post([s = s_.get(), tooltip] { app_indicator_set_title(s->indicator, tooltip.c_str()); });
}

int IndicatorKit::addItem(const std::string& title, const std::string& tooltip) {
  // The id is taken at once on the caller's thread, while the widget is made later. Operations run
  // in order, so a setItemTitle posted with this id finds the widget.
  int id = s_->nextId++;
  s_->post([s = s_.get(), id, title, tooltip] {
    GtkWidget* w = gtk_menu_item_new_with_label(title.c_str());
    if (!tooltip.empty()) {
      gtk_widget_set_tooltip_text(w, tooltip.c_str());
      // The exported menu has no tooltips; its accessible text is where a
      // tray host can find what the item does.
      atk_object_set_name(gtk_widget_get_accessible(w), tooltip.c_str());
    }
    g_object_set_data(G_OBJECT(w), "veltrano-item", GINT_TO_POINTER(id));
    g_signal_connect(w, "activate", G_CALLBACK(&State::activated), s);
    gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), w);
    gtk_widget_show(w);
    s->items[id] = w;
  });
  return id;
}

void IndicatorKit::addSeparator() {
  s_->post([s = s_.get()] {
    GtkWidget* w = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), w);
    gtk_widget_show(w);
  });
}

void IndicatorKit::setItemTitle(int item, const std::string& title) {
  s_->post([s = s_.get(), item, title] {
    if (auto it = s->items.find(item); it != s->items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), title.c_str());
  });
}

void IndicatorKit::setItemEnabled(int item, bool enabled) {
  s_->post([s = s_.get(), item, enabled] {
    if (auto it = s->items.find(item); it != s->items.end()) gtk_widget_set_sensitive(it->second, enabled);
  });
}

void IndicatorKit::quit() {
  // The lock is held from the check to the push, so two callers cannot both queue a quit. post()
  // would lock the same non-recursive mutex again, hence the push by hand.
  std::lock_guard lk(s_->mu);
  if (s_->quitRequested) return;
  s_->quitRequested = true;
  if (s_->headless) {
    s_->cv.notify_all();
    return;
  }
  // Queued behind the operations already waiting, so those run first, and executed by the loop
  // itself, so there is a running loop to end.
  s_->ops.push_back([] { gtk_main_quit(); });
  if (s_->drainSource == 0) s_->drainSource = g_idle_add(&State::drain, s_.get());
}

}  // namespace veltrano::tray
