/*
 * Checks the command line parser on a set with two string flags, image and crop. Each table row is
 * parsed by a new FlagSet, and the outcome, error text, stored values and remaining arguments are
 * then compared. The usage text is tested separately.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace veltrano::ocr {
namespace {

// Both defaults are empty, so in the table a flag that was not given looks the same as one set
// with "--image=".
FlagSet makeFlags() {
  FlagSet f("veltrano-ocr");
  f.addString("image", "", "path to the image file to OCR");
  f.addString("crop", "", "crop help");
  return f;
}

struct FlagCase {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string image;
  std::string crop;
  std::string error;
  std::vector<std::string> rest;
};

TEST(OcrFlags, ReadsFlagForms) {
  using O = FlagSet::Outcome;
  const FlagCase cases[] = {
      {{}, O::Ok, "", "", "", {}},
      {{"-image", "a.jpg"}, O::Ok, "a.jpg", "", "", {}},
      {{"--image", "a.jpg"}, O::Ok, "a.jpg", "", "", {}},
      {{"-image=a.jpg", "--crop=0,0,1,1"}, O::Ok, "a.jpg", "0,0,1,1", "", {}},
      {{"--image=", "-crop", "x"}, O::Ok, "", "x", "", {}},
      {{"-image=a=b"}, O::Ok, "a=b", "", "", {}},
      // The value is taken as is, even when it looks like a flag.
      {{"-image", "-crop"}, O::Ok, "-crop", "", "", {}},
      {{"-image", "a", "-image", "b"}, O::Ok, "b", "", "", {}},
      // Flags end at the first plain argument, at "-" and after "--".
      {{"-image", "a", "extra", "-crop", "x"}, O::Ok, "a", "", "", {"extra", "-crop", "x"}},
      {{"-", "-image", "a"}, O::Ok, "", "", "", {"-", "-image", "a"}},
      {{"--", "-image", "a"}, O::Ok, "", "", "", {"-image", "a"}},
      {{"-h"}, O::Help, "", "", "", {}},
      {{"--help"}, O::Help, "", "", "", {}},
      {{"-image", "a", "-help"}, O::Help, "a", "", "", {}},
      {{"-x"}, O::Error, "", "", "flag provided but not defined: -x", {}},
      {{"--verbose=1"}, O::Error, "", "", "flag provided but not defined: -verbose", {}},
      {{"-image"}, O::Error, "", "", "flag needs an argument: -image", {}},
      {{"---image", "a"}, O::Error, "", "", "bad flag syntax: ---image", {}},
      {{"-=a"}, O::Error, "", "", "bad flag syntax: -=a", {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    // Parsing stores values in the set, so reusing one would carry them from row to row.
    FlagSet f = makeFlags();
    auto r = f.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << shown;
    // Compared for all outcomes, so Ok and Help must leave the error empty.
    EXPECT_EQ(r.error, c.error) << shown;
    // Flag values are not part of what is promised after an error. After Help they are: "-image a
    // -help" must still leave image as "a".
    if (c.outcome == O::Error) continue;
    EXPECT_EQ(f.get("image"), c.image) << shown;
    EXPECT_EQ(f.get("crop"), c.crop) << shown;
    // Remaining arguments are checked just for Ok, so what rest() holds after Help is left open.
    if (c.outcome == O::Ok) {
      EXPECT_EQ(f.rest(), c.rest) << shown;
    }
  }
}

// image is added before crop, yet crop is listed first, so the listing doesn't follow the order of
// adding.
TEST(OcrFlags, UsageListsFlagsByName) {
  EXPECT_EQ(makeFlags().usage(),
            "Usage of veltrano-ocr:\n"
            "  -crop string\n    \tcrop help\n"
            "  -image string\n    \tpath to the image file to OCR\n");
}

}  // namespace
}  // namespace veltrano::ocr
