/*
 * Checks which Host header values the server accepts, first in a table with a fixed machine name
 * and then with the name taken from the system. Both tests build a policy with hostPolicy and hand
 * it to hostAllowed together with the host to judge.
 */
#include "http/host_check.h"

#include <gtest/gtest.h>

namespace veltrano::server {
namespace {

TEST(HostCheckTest, AcceptsOnlyNamesThatMeanThisMachineOrTheHomeNetwork) {
  // The list is split at commas, and its entries are trimmed, lowercased and stripped of a
  // trailing dot. The blank entry between the two commas is dropped, so three pieces give two
  // names.
  HostPolicy policy = hostPolicy(" tv.example.org, ,Media.Example.NET. ");
  // Set by hand so that the den-mini rows do not depend on the machine running the test.
  policy.machineName = "den-mini";
  EXPECT_EQ(policy.allowed, (std::vector<std::string>{"tv.example.org", "media.example.net"}));
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},  // HTTP/1.0 tools send none
      {"192.168.1.20", true},
      {"192.168.1.20:8080", true},
      {"[::1]:8080", true},
      {"[fe80::1%25en0]:8080", true},
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"den-mini", true},
      {"den-mini.", true},
      {"veltrano-server.local", true},
      {"box.lan:8080", true},
      {"nas.home", true},
      {"nas.internal", true},
      {"nas.home.arpa", true},
      {"tv.example.org:8080", true},
      {"MEDIA.example.net", true},
      {"attacker.example.com", false},
      {"attacker.example.com:8080", false},
      {"den-mini.attacker.com", false},
      {"local.attacker.com", false},
      {"attackerlocal.com", false},
      {"[attacker.com]:80", false},
      {"[::1]", true},
      {"[::1].evil.example", false},
      {"[::1]:80x", false},
      {"sub.tv.example.org", false},
      {":8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, policy), c.allowed) << c.host;
}

TEST(HostCheckTest, TheMachineNameComesFromTheSystem) {
  HostPolicy policy = hostPolicy("");
  EXPECT_TRUE(policy.allowed.empty());
  ASSERT_FALSE(policy.machineName.empty());
  EXPECT_TRUE(hostAllowed(policy.machineName + ":8080", policy));
}

}  // namespace
}  // namespace veltrano::server
