/*
 * Runs adminURLToOpen over a table of address-file contents: a file with a port from 1 to 65535
 * after a well-formed host part changes the port of the opened URL, and anything else leaves the
 * configured URL as it is.
 */
#include "tray/admin_url.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace veltrano::tray {
namespace {

TEST(AdminURLTest, AddressFileDecidesThePort) {
  const std::string configured = "http://127.0.0.1:8080/";
  struct Case {
    const char* content;  // nullptr: no file
    std::string want;
  };
  const Case cases[] = {
      {":8081", "http://127.0.0.1:8081/"},
      {"0.0.0.0:8082\n", "http://127.0.0.1:8082/"},  // the host is ignored
      {"  [::1]:8083  ", "http://127.0.0.1:8083/"},
      {"192.168.1.20:65535", "http://127.0.0.1:65535/"},
      {nullptr, configured},
      {"", configured},
      {"not an address", configured},
      {"127.0.0.1", configured},
      {"127.0.0.1:", configured},
      {"::1:8080", configured},  // unbracketed IPv6
      {"[::1]8080", configured},
      {":http", configured},
      {":0", configured},
      {":65536", configured},
      {":+80", configured},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so the "no file" case cannot find a file left by an earlier
    // one.
    testing::TempDir dir;
    auto file = dir.path() / "server-addr.txt";
    if (c.content != nullptr) std::ofstream(file) << c.content;
    EXPECT_EQ(adminURLToOpen(configured, file.string()), c.want) << (c.content ? c.content : "(no file)");
  }
}

}  // namespace
}  // namespace veltrano::tray
