/*
 * Checks the command-line parser: definitions, accepted forms, error messages and usage text. Each
 * definition ties an option to a variable and writes the default there at once; parse() then
 * overwrites it. It returns nullopt when the program should go on, or else an exit status: 0 after
 * help, 2 after bad input. Messages and usage go to the function given to setOutput(), which here
 * collects them in output.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

using namespace std::chrono_literals;

// Several starting values differ from the defaults defined below, such as true against false for
// noMdns and -1 against 0 for maxRec, so the first test can tell that the defaults were really
// written.
struct Options {
  std::string addr, m3u;
  bool noMdns = true, features = false;
  int maxRec = -1;
  std::int64_t quota = -1;
  std::chrono::nanoseconds tick{}, playlistTick{};
};

class FlagsTest : public ::testing::Test {
 protected:
  // The flag set keeps pointers into o, which is why o is declared before flags and outlives it.
  FlagsTest() : flags("veltrano-server") {
    flags.addString("addr", &o.addr, ":8080", "address to listen on");
    flags.addString("m3u", &o.m3u, "", "M3U source");
    flags.addBool("no-mdns", &o.noMdns, false, "disable mDNS");
    flags.addBool("playlist-features", &o.features, false, "show the editor");
    flags.addInt("max-concurrent-recordings", &o.maxRec, 0, "max simultaneous recordings");
    flags.addInt64("storage-quota-bytes", &o.quota, 0, "quota in bytes");
    flags.addDuration("recording-tick", &o.tick, 60s, "how often");
    flags.addDuration("playlist-tick", &o.playlistTick, 24h, "refetch period");
    // Text is appended, so a test that parses in a loop has to clear output before each round.
    flags.setOutput([this](std::string_view s) { output += s; });
  }
  std::optional<int> parse(std::vector<std::string> args) { return flags.parse(args); }

  Options o;
  FlagSet flags;
  std::string output;
};

TEST_F(FlagsTest, DefaultsAreWrittenAtDefinition) {
  EXPECT_EQ(o.addr, ":8080");
  EXPECT_FALSE(o.noMdns);
  EXPECT_EQ(o.maxRec, 0);
  EXPECT_EQ(o.quota, 0);
  EXPECT_EQ(o.tick, 60s);
  EXPECT_EQ(parse({}), std::nullopt);
  EXPECT_TRUE(flags.args().empty());
  EXPECT_FALSE(flags.wasSet("addr"));
}

TEST_F(FlagsTest, AcceptsEveryForm) {
  // One or two dashes mean the same, and a value may follow after "=" or as the next argument. The
  // quota of 10'000'000'000 does not fit in 32 bits, which is what the int64 option is for.
  auto r = parse({"-addr", "127.0.0.1:9000", "--m3u=/tmp/a b.m3u", "-no-mdns", "--playlist-features=false",
                  "-max-concurrent-recordings=3", "--storage-quota-bytes", "10000000000",
                  "-recording-tick=90s", "-playlist-tick", "1.5h"});
  EXPECT_EQ(r, std::nullopt) << output;
  EXPECT_EQ(o.addr, "127.0.0.1:9000");
  EXPECT_EQ(o.m3u, "/tmp/a b.m3u");
  EXPECT_TRUE(o.noMdns);
  EXPECT_FALSE(o.features);
  EXPECT_EQ(o.maxRec, 3);
  EXPECT_EQ(o.quota, 10'000'000'000LL);
  EXPECT_EQ(o.tick, 90s);
  EXPECT_EQ(o.playlistTick, 90min);
  EXPECT_TRUE(flags.wasSet("addr"));
  EXPECT_TRUE(flags.wasSet("playlist-features"));
  EXPECT_EQ(output, "");
}

TEST_F(FlagsTest, StopsAtFirstArgumentOrDoubleDash) {
  EXPECT_EQ(parse({"-no-mdns", "file.m3u", "-addr", "x"}), std::nullopt);
  // Everything from the first plain argument on is left alone, even what looks like an option, so
  // addr keeps its default.
  EXPECT_EQ(flags.args(), (std::vector<std::string>{"file.m3u", "-addr", "x"}));
  EXPECT_EQ(o.addr, ":8080");

  EXPECT_EQ(parse({"--", "-addr"}), std::nullopt);
  // The double dash itself is dropped, and args() holds the result of the latest parse only.
  EXPECT_EQ(flags.args(), (std::vector<std::string>{"-addr"}));

  // A boolean takes no separate value: "true" here is the first argument.
  EXPECT_EQ(parse({"-playlist-features", "false"}), std::nullopt);
  // The bare option sets the value to true and the word after it stays an argument; turning a
  // boolean off takes the "=" form.
  EXPECT_TRUE(o.features);
  EXPECT_EQ(flags.args(), (std::vector<std::string>{"false"}));

  // A value that looks like an option is still the value.
  EXPECT_EQ(parse({"-m3u", "-weird", "-"}), std::nullopt);
  EXPECT_EQ(o.m3u, "-weird");
  // A lone dash counts as an argument, not as an option without a name.
  EXPECT_EQ(flags.args(), (std::vector<std::string>{"-"}));
}

TEST_F(FlagsTest, BadInputPrintsMessageAndUsageWithStatusTwo) {
  // Messages show the option with one dash however it was typed, so "--bogus=1" is reported as
  // -bogus. 99999999999 is made of digits but exceeds a 32-bit int, and gets the same message as
  // "x".
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus\n"},
      {{"-addr"}, "flag needs an argument: -addr\n"},
      {{"-max-concurrent-recordings", "x"},
       "invalid value \"x\" for flag -max-concurrent-recordings: not an integer in range\n"},
      {{"-max-concurrent-recordings=99999999999"},
       "invalid value \"99999999999\" for flag -max-concurrent-recordings: not an integer in range\n"},
      {{"-no-mdns=maybe"}, "invalid value \"maybe\" for flag -no-mdns: not a boolean\n"},
      {{"-recording-tick", "10"},
       "invalid value \"10\" for flag -recording-tick: missing unit in duration \"10\"\n"},
      {{"---addr"}, "bad flag syntax: ---addr\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    output.clear();
    EXPECT_EQ(parse(c.args), 2) << c.args[0];
    // The message comes first and the full usage text follows it.
    EXPECT_EQ(output, c.message + flags.usage()) << c.args[0];
  }
}

TEST_F(FlagsTest, HelpPrintsUsageWithStatusZero) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    output.clear();
    EXPECT_EQ(parse({h}), 0) << h;
    EXPECT_EQ(output, flags.usage()) << h;
  }
}

TEST_F(FlagsTest, UsageListsOptionsSortedWithNonZeroDefaults) {
  // Options are sorted by name, not by order of definition. An empty string, 0 and false are not
  // shown as defaults, booleans have no type word, and durations are written as formatDuration()
  // does, so 60s appears as 1m0s.
  EXPECT_EQ(flags.usage(),
            "Usage of veltrano-server:\n"
            "  -addr string\n\taddress to listen on (default \":8080\")\n"
            "  -m3u string\n\tM3U source\n"
            "  -max-concurrent-recordings int\n\tmax simultaneous recordings\n"
            "  -no-mdns\n\tdisable mDNS\n"
            "  -playlist-features\n\tshow the editor\n"
            "  -playlist-tick duration\n\trefetch period (default 24h0m0s)\n"
            "  -recording-tick duration\n\thow often (default 1m0s)\n"
            "  -storage-quota-bytes int64\n\tquota in bytes\n");
}

TEST(FlagsDefaults, NonZeroDefaultsOfEveryTypeAreShown) {
  FlagSet f("veltrano-ocr");
  // These have no starting values; the definitions below write the defaults into them before
  // anything reads them.
  std::string s;
  bool b;
  int i;
  std::int64_t l;
  // The quotes inside the default are escaped in the usage text, which keeps the quoted string
  // unambiguous.
  f.addString("lang", &s, "eng \"x\"", "language");
  f.addBool("verbose", &b, true, "talk");
  f.addInt("psm", &i, -3, "mode");
  f.addInt64("big", &l, 1LL << 40, "big");
  EXPECT_EQ(f.usage(),
            "Usage of veltrano-ocr:\n"
            "  -big int64\n\tbig (default 1099511627776)\n"
            "  -lang string\n\tlanguage (default \"eng \\\"x\\\"\")\n"
            "  -psm int\n\tmode (default -3)\n"
            "  -verbose\n\ttalk (default true)\n");
  // The first entry is the program's name and is skipped, though the count of 5 includes it. "-7"
  // is taken as the value of -psm despite its dash.
  const char* argv[] = {"veltrano-ocr", "-verbose=false", "-psm", "-7", "img.png"};
  EXPECT_EQ(f.parse(5, argv), std::nullopt);
  EXPECT_FALSE(b);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(f.args(), (std::vector<std::string>{"img.png"}));
}

}  // namespace
}  // namespace veltrano::core
