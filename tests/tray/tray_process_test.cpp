// The launcher as a household runs it: the real veltrano-tray and
// veltrano-server under Xvfb on a private session bus, with a stand-in tray
// host (the StatusNotifier watcher) and the menu driven through the
// exported dbusmenu interface, as a desktop panel drives it.
#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/guarded.h"
#include "core/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veltrano::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as empty, so "nothing opened yet" and "no file yet" look the same to a
// poll. Reading to the end of the stream also suits /proc files, which report no size.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// VELTRANO_BIN_DIR must be set to the directory of the built programs: a path cannot be made from
// a null pointer.
fs::path binDir() { return std::getenv("VELTRANO_BIN_DIR"); }

// A background program whose output lines are collected as they come.
class Proc {
 public:
  Proc(std::vector<std::string> argv, std::vector<std::string> env = {},
       core::StopMode stop = core::StopMode::Kill) {
    core::Command c;
    c.argv = std::move(argv);
    c.env = std::move(env);
    c.stdoutMode = core::StdoutMode::Lines;
    c.stderrMode = core::StderrMode::Combined;
    c.stopMode = stop;
    // The callback captures `this` and may run on another thread, so the lines are guarded and a
    // Proc must not move. The fixture therefore builds them in place with emplace.
    c.onLine = [this](std::string_view l) { lines_.withLock([&](auto& v) { v.emplace_back(l); }); };
    auto child = core::Child::start(ctx_, std::move(c));
    // After a failed start there is no waiter, the pid stays -1 and no status will come, so check
    // startError() before waiting for anything.
    if (!child) {
      startError_ = child.error().message();
      return;
    }
    pid_ = child->pid();
    // The waiter owns the child and blocks until it ends, which leaves the test thread free to
    // poll.
    waiter_ = std::thread([this, child = std::move(*child)]() mutable {
      auto r = child.wait();
      // A failed wait stores a default status, so waitExit() does not run on to its deadline.
      status_.withLock([&](auto& s) { s = r ? r->status : core::ExitStatus{}; });
    });
  }
  ~Proc() {
    // Cancel before joining: the waiter returns when the program ends, and one such as the long
    // sleep behind the bus would not end by itself in time.
    ctx_.cancel();
    if (waiter_.joinable()) waiter_.join();
  }

  const std::string& startError() const { return startError_; }
  int pid() const { return pid_; }
  std::vector<std::string> lines() const { return lines_.copy(); }
  std::string output() const {
    std::string all;
    for (auto& l : lines()) all += l + "\n";
    return all;
  }
  // Searches all output so far, so a line printed earlier counts at once. It cannot show that the
  // same line came a second time.
  bool saw(std::string_view text) const {
    return testing::waitUntil([&] { return output().find(text) != std::string::npos; }, testing::kGenerousDeadline,
                              20ms);
  }
  std::optional<core::ExitStatus> status() const { return status_.copy(); }
  // Gives nullopt if the program still runs at the deadline, so callers assert the result before
  // they use it.
  std::optional<core::ExitStatus> waitExit() const {
    testing::waitUntil([&] { return status().has_value(); }, testing::kGenerousDeadline, 20ms);
    return status();
  }

 private:
  core::Context ctx_ = core::Context::background().withCancel();
  int pid_ = -1;
  std::string startError_;
  core::Guarded<std::vector<std::string>> lines_;
  core::Guarded<std::optional<core::ExitStatus>> status_;
  std::thread waiter_;
};

// Ended: gone, or a zombie nobody reaps (a launcher's orphan ends up with
// whoever reaps orphans here).
bool processEnded(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No readable stat file means that the process is gone.
  if (!std::getline(in, line)) return true;
  // The state letter stands two places after the last parenthesis: in "123 (sh) Z" that is
  // position 7 for ")" and 9 for "Z". Searching from the end copes with names that contain
  // parentheses.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The direct children of a process.
std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  // With the error code, a process that has already gone gives an empty list instead of an
  // exception.
  std::error_code ec;
  // The kernel lists children under the thread that created them, so all threads of the process
  // have to be read.
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "children");
    int c;
    while (in >> c) out.push_back(c);
  }
  return out;
}

// Calls a method and waits up to 10 seconds. A floating `args` is consumed by the call. The caller
// owns the result and must unref it. On failure the result is null and the message goes to
// `error`, if one was passed.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, std::string* error = nullptr) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (err != nullptr) {
    if (error != nullptr) *error = err->message;
    g_error_free(err);
  }
  return r;
}

// A stand-in tray host: owns the watcher's name on the bus and records the
// items that register, the way a desktop panel's watcher does.
class Watcher {
 public:
  // Serves the bus on a thread with its own main context, so registrations are answered while the
  // test thread blocks elsewhere. The constructor waits until the name is owned or refused, and
  // owned() then tells which.
  explicit Watcher(std::string address) : address_(std::move(address)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { serve(); });
    testing::waitUntil([&] { return owned_.copy() != 0; });
  }
  ~Watcher() {
    // Stop the loop and join first: serve() uses the loop and context until it returns.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool owned() const { return owned_.copy() == 1; }
  // (sender, object path) of the registered items.
  std::vector<std::pair<std::string, std::string>> items() const { return items_.copy(); }

 private:
  void serve() {
    // GDBus delivers callbacks to the context that is the thread's default when an object is
    // registered or a name requested. Without this push they would go to the global context, which
    // nothing here runs.
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (bus == nullptr) {
      ADD_FAILURE() << "watcher: " << err->message;
      g_error_free(err);
      // Marks the failure so that the constructor stops waiting at once.
      owned_.withLock([](int& o) { o = -1; });
      g_main_context_pop_thread_default(context_);
      return;
    }
    // GDBus checks incoming calls against this description before it dispatches them, so method()
    // can unpack a registration as one string.
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Watcher::method, &Watcher::property, nullptr, {}};
    guint reg = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                  nullptr, nullptr);
    // The object is registered before the name is requested, so whoever sees the name appear can
    // already call it.
    guint own = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<Watcher*>(self)->owned_.withLock([](int& o) { o = 1; });
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<Watcher*>(self)->owned_.withLock([](int& o) { o = -1; });
        },
        this, nullptr);
    g_main_loop_run(loop_);
    // Runs after the loop has been told to quit, and undoes the setup in reverse order while the
    // connection is still held.
    g_bus_unown_name(own);
    g_dbus_connection_unregister_object(bus, reg);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }

  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (std::string_view(name) == "RegisterStatusNotifierItem") {
      const gchar* path = nullptr;
      // "&s" borrows the string from `params`, so it is valid for this call; items_ keeps its own
      // copy.
      g_variant_get(params, "(&s)", &path);
      // The sender is the item's bus name and the argument is taken as its object path. Together
      // they address the later calls to the item.
      w->items_.withLock([&](auto& v) { v.emplace_back(sender, path); });
    }
    // Host registrations get this empty reply too. Without a reply the caller would wait for its
    // timeout.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
    std::string_view n = name;
    // Tells an item that asks that somebody is there to show it.
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // The list of registered items is answered as empty even after a registration; the tests read
    // items() instead.
    return g_variant_new_strv(nullptr, 0);
  }

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  core::Guarded<int> owned_{0};  // 1 owned, -1 failed
  core::Guarded<std::vector<std::pair<std::string, std::string>>> items_;
};

// The defaults stand for properties the menu leaves out: layout() overwrites a field when the
// property is there, so an item without "enabled" counts as enabled.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::string accessible;
};

// A private X display and session bus, a launcher to run in them, and a
// client connection to look at the launcher's status item.
class TrayJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fakeBin_);
    // Stands in for the browser: records what it was asked to open.
    auto opener = fakeBin_ / "xdg-open";
    // Appends one line per call, so the file shows how often a page was opened as well as which
    // one.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);

    // With -displayfd 1, Xvfb picks a free display and prints its number when it is ready, so
    // parallel runs do not clash. A first line "99" becomes the display ":99".
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                           "640x480x24"});
    ASSERT_EQ(xvfb_->startError(), "");
    ASSERT_TRUE(testing::waitUntil([&] { return !xvfb_->lines().empty(); })) << "Xvfb gave no display";
    display_ = ":" + xvfb_->lines().front();

    // dbus-run-session ends its bus when the command ends. The shell prints the address and then
    // becomes a long sleep that keeps the bus up.
    bus_.emplace(std::vector<std::string>{"dbus-run-session", "--", "sh", "-c",
                                          "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 100000"});
    ASSERT_EQ(bus_->startError(), "");
    ASSERT_TRUE(testing::waitUntil([&] {
      // Errors share the output with the address, so the line is found by its prefix and not by
      // its position.
      for (auto& l : bus_->lines()) {
        if (l.starts_with("unix:")) return true;
      }
      return false;
    })) << bus_->output();
    for (auto& l : bus_->lines()) {
      if (l.starts_with("unix:")) busAddress_ = l;
    }
    GError* err = nullptr;
    // Connects by address because the test's own environment does not name this bus. The
    // message-bus flag makes GDBus register with the bus, which calls to other clients need.
    client_ = g_dbus_connection_new_for_address_sync(
        busAddress_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_NE(client_, nullptr) << err->message;
  }

  void TearDown() override {
    // The launcher goes first, while its bus and display still exist, so that it can stop its
    // server in order. The watcher and the client let go of the bus before it ends.
    launcher_.reset();
    watcher_.reset();
    // Null when SetUp failed before it connected; TearDown runs all the same.
    if (client_ != nullptr) g_object_unref(client_);
    bus_.reset();
    xvfb_.reset();
  }

  // Apart from SetUp so that a test can run without a tray host.
  void startWatcher() {
    watcher_.emplace(busAddress_);
    ASSERT_TRUE(watcher_->owned());
  }

  void startLauncher(std::vector<std::string> args) {
    std::vector<std::string> argv = {(binDir() / "veltrano-tray").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    // The fake xdg-open comes first on PATH and so hides a real one. Home, data and config point
    // into the temporary directory, away from the user's own. Terminate rather than Kill at
    // teardown gives the launcher the chance to stop its server.
    launcher_.emplace(std::move(argv),
                      std::vector<std::string>{
                          "HOME=" + (dir_.path() / "home").string(),
                          "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                          "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                          "PATH=" + fakeBin_.string() + ":" + (path ? path : "/usr/bin:/bin"),
                          "DISPLAY=" + display_,
                          "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                          "GDK_BACKEND=x11",
                          "NO_AT_BRIDGE=1",
                      },
                      core::StopMode::Terminate);
    ASSERT_EQ(launcher_->startError(), "");
  }

  // The launcher's status item as the watcher saw it register.
  std::pair<std::string, std::string> item() {
    std::pair<std::string, std::string> found;
    EXPECT_TRUE(testing::waitUntil([&] {
      auto items = watcher_->items();
      if (items.empty()) return false;
      // Takes the latest registration. At the deadline the pair stays empty and the test is marked
      // failed, but it goes on, since a function that returns a value cannot use ASSERT.
      found = items.back();
      return true;
    })) << launcher_->output();
    return found;
  }

  std::string itemProperty(const std::string& name) {
    auto [sender, path] = item();
    GVariant* r = call(client_, sender, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    // A marker instead of an empty string: "" is an expected value for one of the properties.
    if (r == nullptr) return "<error>";
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    // g_variant_get_string accepts string-like types alone, so the type is checked first. "Menu"
    // is an object path, the others are strings. The text is copied before the variants are
    // released.
    std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(inner, nullptr)
                          : "<not a string>";
    g_variant_unref(inner);
    g_variant_unref(r);
    return out;
  }

  std::vector<MenuEntry> layout() {
    // Asked for once and then kept, which holds as long as a test runs a single launcher.
    if (menuPath_.empty()) menuPath_ = itemProperty("Menu");
    // Parent 0 is the root, depth -1 takes in the whole tree, and the empty name list asks for all
    // properties.
    GVariant* r = call(client_, item().first, menuPath_, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<MenuEntry> out;
    // A failed call gives an empty menu, which menuShows() treats as "not yet" and tries again.
    if (r == nullptr) return out;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Children come wrapped in a variant, so both the box and its content are references to
      // release.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
      const gchar* s = nullptr;
      gboolean b = TRUE;
      // A lookup leaves its target alone when the key is missing. The strings are borrowed from
      // `props`, so they are copied into the entry before it is released.
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
      if (g_variant_lookup(props, "type", "&s", &s)) e.separator = std::string_view(s) == "separator";
      if (g_variant_lookup(props, "accessible-desc", "&s", &s)) e.accessible = s;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }

  // "running"/"stopped" with Start and Stop enabled the other way round.
  bool menuShows(const std::string& state) {
    return testing::waitUntil(
        [&] {
          auto m = layout();
          bool running = state == "running";
          // The rows are status, separator, Start, Stop, Open, separator, Quit. For "running", row
          // 2 must be disabled and row 3 enabled; for "stopped" it is the other way round.
          return m.size() == 7 && m[0].label == "Status: " + state && !m[0].enabled && m[2].enabled == !running &&
                 m[3].enabled == running;
        },
        testing::kGenerousDeadline, 50ms);
  }

  // `ends` for an item that ends the launcher: it may leave the bus before
  // its menu answers the click, which is no failure (the caller checks how
  // the launcher exited).
  void click(const std::string& label, bool ends = false) {
    // Reads the menu afresh to find the id for the label, since events are addressed by id.
    for (const auto& e : layout()) {
      if (e.label != label) continue;
      std::string error;
      GVariant* r = call(client_, item().first, menuPath_, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), &error);
      // NoReply is the bus's answer when the called program disconnects before it replies. Any
      // other error still fails the test.
      if (r == nullptr && ends && error.find("org.freedesktop.DBus.Error.NoReply") != std::string::npos) return;
      ASSERT_NE(r, nullptr) << error;
      g_variant_unref(r);
      return;
    }
    FAIL() << "no menu item " << label;
  }

  fs::path addrFile() const { return dir_.path() / "data" / "veltrano" / "server-addr.txt"; }
  std::string openedURLs() const { return readFile(opened_); }
  // The server the launcher runs now (waiting for it); -1 when none comes.
  int serverPid() {
    int found = -1;
    testing::waitUntil(
        [&] {
          // The kernel cuts this name to 15 characters, and "veltrano-server" has exactly 15. A
          // longer program name would never match.
          for (int k : childrenOf(launcher_->pid())) {
            // Not the browser stand-in, nor the launcher's start shim before
            // it has become the server.
            if (!processEnded(k) && readFile("/proc/" + std::to_string(k) + "/comm") == "veltrano-server\n") {
              found = k;
              return true;
            }
          }
          return false;
        },
        testing::kGenerousDeadline, 20ms);
    return found;
  }
  std::string expectedURL() {
    std::string addr = readFile(addrFile());
    return "http://127.0.0.1:" + addr.substr(addr.rfind(':') + 1) + "/";
  }

  // Declared first because the paths below are built from it. It is also destroyed last, after the
  // programs that write into it.
  testing::TempDir dir_{"veltrano-tray"};
  fs::path fakeBin_ = dir_.path() / "fakebin";
  fs::path opened_ = dir_.path() / "opened.txt";
  std::optional<Proc> xvfb_, bus_;
  std::string display_, busAddress_, menuPath_;
  GDBusConnection* client_ = nullptr;
  std::optional<Watcher> watcher_;
  std::optional<Proc> launcher_;
};

// Port 0 lets the kernel choose a free port, so runs do not clash; the real one is read from the
// address file. The second string is a single value that the launcher splits at spaces.
const std::vector<std::string> kServerArgs = {"-server-args", "-no-mdns -addr 127.0.0.1:0"};

TEST_F(TrayJourney, MenuStartsStopsAndOpensTheRealServer) {
  // A failed ASSERT inside a helper leaves just the helper. This wrapper makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(startWatcher());
  ASSERT_NO_FATAL_FAILURE(startLauncher(kServerArgs));

  // The page opens once the server answers, on the port it really bound.
  ASSERT_TRUE(testing::waitUntil([&] { return !openedURLs().empty(); }, testing::kGenerousDeadline, 50ms))
      << launcher_->output();
  // Compares the whole record, so a second opening would fail too.
  EXPECT_EQ(openedURLs(), expectedURL() + "\n");
  // The server got the extra arguments, then the sidecar beside the launcher.
  {
    std::string cmdline = readFile("/proc/" + std::to_string(serverPid()) + "/cmdline");
    std::vector<std::string> args;
    // The kernel ends each argument with a NUL. For "a\0b\0" the loop takes "a" at 0 and "b" at 2,
    // then stops at 4, so the last NUL adds no empty argument.
    for (std::size_t at = 0; at < cmdline.size();) {
      auto end = cmdline.find('\0', at);
      args.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    EXPECT_EQ(args, (std::vector<std::string>{(binDir() / "veltrano-server").string(), "-no-mdns", "-addr",
                                              "127.0.0.1:0", "-ocr-binary", (binDir() / "veltrano-ocr").string()}));
  }

  EXPECT_EQ(itemProperty("Title"), "Veltrano Server");
  EXPECT_EQ(itemProperty("XAyatanaLabel"), "");
  EXPECT_EQ(itemProperty("IconName"), "veltrano-tray");
  // A host finds the icon by joining this directory and the icon name, so the file has to be
  // there.
  EXPECT_TRUE(fs::exists(fs::path(itemProperty("IconThemePath")) / "veltrano-tray.png"));

  ASSERT_TRUE(menuShows("running")) << launcher_->output();
  auto m = layout();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Status: running", ""},
      {"", ""},
      {"Start Server", "Start the Veltrano companion server"},
      {"Stop Server", "Stop the Veltrano companion server"},
      {"Open Admin UI", "Open the household admin page in your browser"},
      {"", ""},
      {"Quit", "Stop the server and quit"},
  };
  ASSERT_EQ(m.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // An empty label in the table marks a separator.
    EXPECT_EQ(m[i].separator, want[i].first.empty()) << i;
    EXPECT_EQ(m[i].label, want[i].first) << i;
    // Exported menus carry no tooltips: the accessible text stands in.
    EXPECT_EQ(m[i].accessible, want[i].second) << i;
  }
  EXPECT_TRUE(m[4].enabled);
  EXPECT_TRUE(m[6].enabled);

  // Stop: an orderly end.
  int first = serverPid();
  ASSERT_GT(first, 0);
  click("Stop Server");
  ASSERT_TRUE(menuShows("stopped"));
  // Not polled: the menu may say "stopped" only after the process has ended.
  EXPECT_TRUE(processEnded(first));
  EXPECT_TRUE(launcher_->saw("tray: server stopped by SIGTERM (exit status 0)")) << launcher_->output();

  // Start again, then the server is killed from outside.
  click("Start Server");
  ASSERT_TRUE(menuShows("running"));
  int second = serverPid();
  // Must be an ASSERT: kill() with -1 would signal every process this user may signal.
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(addrFile()); }, testing::kGenerousDeadline, 20ms));
  ::kill(second, SIGKILL);
  ASSERT_TRUE(menuShows("stopped")) << launcher_->output();
  // An end that nobody asked for is logged as "exited", not as "stopped by SIGTERM", which keeps
  // it out of the count at the end.
  EXPECT_TRUE(launcher_->saw("tray: server exited (signal: killed)"));

  // Open Admin UI follows the address file of the server now running.
  click("Start Server");
  ASSERT_TRUE(menuShows("running"));
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(addrFile()); }, testing::kGenerousDeadline, 20ms));
  // The record so far, so that the check below can show that the click added exactly one line.
  std::string before = openedURLs();
  click("Open Admin UI");
  ASSERT_TRUE(testing::waitUntil([&] { return openedURLs() != before; }, testing::kGenerousDeadline, 20ms));
  EXPECT_EQ(openedURLs(), before + expectedURL() + "\n");

  // Quit stops the server before the launcher ends.
  int third = serverPid();
  ASSERT_GT(third, 0);
  // Quit may cut the connection before the click is answered, hence the second argument; the exit
  // status is checked instead.
  click("Quit", true);
  auto status = launcher_->waitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
  // Checked at once: the launcher must not exit before its server has.
  EXPECT_TRUE(processEnded(third));
  // Once for Stop, once for Quit.
  auto out = launcher_->output();
  std::size_t stops = 0;
  for (auto at = out.find("tray: server stopped by SIGTERM"); at != std::string::npos;
       at = out.find("tray: server stopped by SIGTERM", at + 1)) {
    ++stops;
  }
  EXPECT_EQ(stops, 2u) << out;
}

TEST_F(TrayJourney, MissingServerProgramLeavesAStoppedMenu) {
  ASSERT_NO_FATAL_FAILURE(startWatcher());
  // The directory "nowhere" is never created, so the start fails with a missing file.
  auto missing = dir_.path() / "nowhere" / "veltrano-server";
  ASSERT_NO_FATAL_FAILURE(startLauncher({"-server-binary", missing.string()}));
  EXPECT_TRUE(launcher_->saw("tray: failed to auto-start server: starting " + missing.string() +
                             ": No such file or directory"));
  ASSERT_TRUE(menuShows("stopped")) << launcher_->output();
  click("Start Server");
  EXPECT_TRUE(launcher_->saw("tray: start failed: starting " + missing.string() + ": No such file or directory"));
  click("Quit", true);
  auto status = launcher_->waitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
  // With no server running and no click on Open, no page may have been opened.
  EXPECT_TRUE(openedURLs().empty());
}

TEST_F(TrayJourney, WithoutTrayHostTheServerIsStillManaged) {
  ASSERT_NO_FATAL_FAILURE(startLauncher(kServerArgs));
  // No watcher was started, so the name has no owner on this private bus. The launcher must report
  // that and carry on.
  EXPECT_TRUE(launcher_->saw("tray: no tray host (org.kde.StatusNotifierWatcher) on the session bus"));
  // An opened page shows that the server was started and answered without any menu.
  ASSERT_TRUE(testing::waitUntil([&] { return !openedURLs().empty(); }, testing::kGenerousDeadline, 50ms))
      << launcher_->output();
  int server = serverPid();
  ASSERT_GT(server, 0);
  ::kill(launcher_->pid(), SIGTERM);
  // There is no Quit to click here, so SIGTERM ends the launcher, which must still exit with
  // success and take its server down first.
  auto status = launcher_->waitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
  EXPECT_TRUE(processEnded(server));
  auto out = launcher_->output();
  EXPECT_NE(out.find("tray: SIGTERM received; stopping the server"), std::string::npos) << out;
  EXPECT_NE(out.find("tray: server stopped by SIGTERM (exit status 0)"), std::string::npos) << out;
}

TEST_F(TrayJourney, KilledLauncherTakesItsServerAlong) {
  ASSERT_NO_FATAL_FAILURE(startWatcher());
  ASSERT_NO_FATAL_FAILURE(startLauncher(kServerArgs));
  // Waits until the server runs, so that there is one to be left behind.
  ASSERT_TRUE(menuShows("running")) << launcher_->output();
  int server = serverPid();
  ASSERT_GT(server, 0);
  ::kill(launcher_->pid(), SIGKILL);
  // SIGKILL cannot be caught, so none of the launcher's own shutdown code runs and the server has
  // to end without it.
  ASSERT_TRUE(launcher_->waitExit());
  // Polled, because the server ends on its own time after the launcher's death.
  EXPECT_TRUE(testing::waitUntil([&] { return processEnded(server); }, testing::kGenerousDeadline, 20ms))
      << "server " << server << " outlived its launcher";
}

}  // namespace
}  // namespace veltrano::tray
