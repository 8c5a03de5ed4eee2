/*
 * Checks the launcher's command line in its two steps. parseOptions turns the arguments and the
 * launcher's own path into options, or into an exit status when the program should end at once.
 * serverArguments then turns the options into the server's argument list, with the sidecar path
 * last.
 */
#include "tray/options.h"

#include <gtest/gtest.h>

namespace veltrano::tray {
namespace {

using Args = std::vector<std::string>;

TEST(TrayOptionsTest, ServerArgumentsSplitAtSpacesAndForwardTheSidecar) {
  struct Case {
    std::string serverArgs;
    std::string ocr;
    Args want;
  };
  const Case cases[] = {
      {"  -addr :9090   -no-mdns ", "/app/veltrano-ocr", {"-addr", ":9090", "-no-mdns", "-ocr-binary", "/app/veltrano-ocr"}},
      {"", "/app/veltrano-ocr", {"-ocr-binary", "/app/veltrano-ocr"}},
      {"-no-mdns", "", {"-no-mdns"}},
      {"   ", "", {}},
      // Only U+0020 separates; no quoting is understood.
      {"-mdns-name\tTV \"Living Room\"", "", {"-mdns-name\tTV", "\"Living", "Room\""}},
      // An OCR path with spaces stays one argument.
      {"-no-mdns", "/opt/My Apps/veltrano-ocr", {"-no-mdns", "-ocr-binary", "/opt/My Apps/veltrano-ocr"}},
  };
  for (const auto& c : cases) {
    // Sets the fields directly, so the splitting is tested apart from the parsing. An empty OCR
    // path leaves out the -ocr-binary flag too, not just its value.
    Options o;
    o.serverArgs = c.serverArgs;
    o.ocrBinary = c.ocr;
    EXPECT_EQ(serverArguments(o), c.want) << "server-args [" << c.serverArgs << "] ocr [" << c.ocr << "]";
  }
}

TEST(TrayOptionsTest, DefaultsAndForms) {
  // The default programs are looked for beside the launcher: its path gives the directory
  // /opt/veltrano/bin for both.
  auto p = parseOptions({}, "/opt/veltrano/bin/veltrano-tray");
  ASSERT_FALSE(p.exitStatus);
  EXPECT_EQ(p.options.serverBinary, "/opt/veltrano/bin/veltrano-server");
  EXPECT_EQ(p.options.ocrBinary, "/opt/veltrano/bin/veltrano-ocr");
  EXPECT_EQ(p.options.adminURL, "http://127.0.0.1:8080/");
  EXPECT_EQ(p.options.serverArgs, "");

  // Unknown executable path: bare names, looked up on PATH.
  p = parseOptions({}, "");
  EXPECT_EQ(p.options.serverBinary, "veltrano-server");
  EXPECT_EQ(p.options.ocrBinary, "veltrano-ocr");

  // Mixes one and two dashes, and values after "=" or as the next argument. The value of
  // --server-args may itself start with a dash. The empty -ocr-binary= replaces the default, so no
  // sidecar is forwarded below.
  p = parseOptions({"--server-args=-addr :9090", "-ocr-binary=", "-admin-url", "http://127.0.0.1:9090/",
                    "--server-binary", "/x/server"},
                   "/opt/veltrano/bin/veltrano-tray");
  ASSERT_FALSE(p.exitStatus);
  EXPECT_EQ(p.options.serverArgs, "-addr :9090");
  EXPECT_EQ(p.options.ocrBinary, "");
  EXPECT_EQ(p.options.adminURL, "http://127.0.0.1:9090/");
  EXPECT_EQ(p.options.serverBinary, "/x/server");
  EXPECT_EQ(serverArguments(p.options), (Args{"-addr", ":9090"}));
}

TEST(TrayOptionsTest, RefusedCommandLines) {
  struct Case {
    Args args;
    int status;
  };
  const Case cases[] = {
      {{"-h"}, 0},
      {{"-addr", ":9090"}, 2},     // a server option given to the launcher
      {{"-no-mdns"}, 2},
      {{"-server-args"}, 2},       // value missing
      {{"stray"}, 2},              // would otherwise be dropped silently
  };
  for (const auto& c : cases) {
    auto p = parseOptions(c.args, "/opt/veltrano/bin/veltrano-tray");
    // Must be an ASSERT because the next line dereferences the optional.
    ASSERT_TRUE(p.exitStatus) << c.args.front();
    EXPECT_EQ(*p.exitStatus, c.status) << c.args.front();
  }
}

}  // namespace
}  // namespace veltrano::tray
