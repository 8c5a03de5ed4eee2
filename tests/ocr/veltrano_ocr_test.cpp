// The built program, run as the server runs it, with the real engine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"

namespace veltrano::ocr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PixHolder;
using testing::RunResult;
using testing::ScratchDir;

// Compared with the whole of standard error when no image path is given, so the final newline
// counts.
const std::string kUsage = "usage: veltrano-ocr -image <path> [-crop x0,y0,x1,y1]\n";
// Start of each message expected for bad crop values, unreadable images and a missing temporary
// folder; the tests append the rest.
const std::string kPreprocess = "veltrano-ocr: failed to preprocess image: ";

// The images are drawn once and shared by the suite, while gtest builds a new fixture object, and
// with it a new tmp_, for each test. Tests must therefore only read the shared images and put
// files of their own in a separate folder.
class OcrProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    images_ = new ScratchDir();
    PixHolder page(testing::listingPage());
    testing::writePng(page.pix, images_->path() / "listing.png");
    testing::writeJpeg(page.pix, images_->path() / "listing.jpg");
    // Named like the server's frame grabs, but PNG inside.
    testing::writePng(page.pix, images_->path() / "frame.jpg");
    // The size matters: CropEdgeCases expects "100x50" in its messages.
    PixHolder blank(testing::whitePage(100, 50));
    testing::writePng(blank.pix, images_->path() / "blank.png");
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }

  // Valid only between suite set-up and tear-down, since images_ is null outside them.
  static fs::path image(const std::string& name) { return images_->path() / name; }

  // Runs the program with TMPDIR pointing at a fresh folder and checks that
  // no temporary image stays behind, whatever the outcome.
  RunResult run(const std::vector<std::string>& args) {
    RunResult r = testing::runProgram(testing::ocrBinary(), args, tmp_.path());
    for (const auto& name : tmp_.list()) {
      // A non-fatal failure, so each leftover is named and the caller still gets the result to
      // check.
      ADD_FAILURE() << "left behind in TMPDIR: " << name;
    }
    return r;
  }

  static ScratchDir* images_;
  ScratchDir tmp_;
};

ScratchDir* OcrProgram::images_ = nullptr;

TEST_F(OcrProgram, ReadsListingFromPngAndJpeg) {
  for (const char* name : {"listing.png", "listing.jpg", "frame.jpg"}) {
    RunResult r = run({"-image", image(name).string()});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    // Standard error must be empty on success too, so messages printed by the image or engine
    // libraries would fail here.
    EXPECT_EQ(r.err, "") << name;
    for (const auto& words : testing::kLeftColumn) EXPECT_THAT(r.out, HasSubstr(words)) << name;
    for (const auto& words : testing::kRightColumn) EXPECT_THAT(r.out, HasSubstr(words)) << name;
    // Newlines around the text are removed and none is added.
    ASSERT_FALSE(r.out.empty());
    // front() and back() are undefined on an empty string, so the check before them has to be a
    // fatal one.
    EXPECT_NE(r.out.front(), '\n');
    EXPECT_NE(r.out.back(), '\n');
  }
}

TEST_F(OcrProgram, CropToLeftHalfReadsOnlyThatColumn) {
  // Also covers the two-dash spelling, a value joined with "=", and blanks around the crop
  // numbers. The region runs from x = 0 to half the width over the full height.
  RunResult r = run({"--image=" + image("listing.png").string(), "--crop", "0 , 0 , 0.5 , 1"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& words : testing::kLeftColumn) EXPECT_THAT(r.out, HasSubstr(words));
  // Finding the left column alone would also succeed with the crop ignored; the absence of the
  // right one shows that it was applied.
  for (const auto& words : testing::kRightColumn) EXPECT_THAT(r.out, Not(HasSubstr(words)));
}

TEST_F(OcrProgram, BlankImagePrintsNothing) {
  RunResult r = run({"-image", image("blank.png").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(OcrProgram, CropEdgeCases) {
  // Fractions are scaled by the 100x50 page. A left edge of -0.0001 is a hundredth of a pixel
  // outside and is tolerated, while 1.2 would end at pixel 120 and is refused, as is 0.5 to 0.5,
  // which has no width. The value starting with "-" must also be taken as the crop, not as another
  // flag.
  struct {
    std::string crop;
    int status;
    std::string err;
  } cases[] = {
      {"0,0,1,1", 0, ""},
      {"-0.0001,0,1,1", 0, ""},
      {"0 , 0 , 0.5 , 1", 0, ""},
      {"0.5,0,0.5,1", 1, kPreprocess + "crop region [0.5 0 0.5 1] out of bounds for image 100x50\n"},
      {"0,0,1.2,1", 1, kPreprocess + "crop region [0 0 1.2 1] out of bounds for image 100x50\n"},
      {"0,0,1", 1, kPreprocess + "expected crop spec \"x0,y0,x1,y1\", got \"0,0,1\"\n"},
      {"0,0,a,1", 1, kPreprocess + "invalid crop fraction \"a\": parsing \"a\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run({"-image", image("blank.png").string(), "-crop", c.crop});
    EXPECT_EQ(r.status, c.status) << c.crop;
    EXPECT_EQ(r.err, c.err) << c.crop;
    // Holds for the accepted crops as well, because the page is blank.
    EXPECT_EQ(r.out, "") << c.crop;
  }
}

TEST_F(OcrProgram, BadInputFailsWithOneLine) {
  // Kept apart from tmp_, where run() would report these files as left behind.
  ScratchDir inputs;
  auto tmpFile = [&](const std::string& name) { return inputs / name; };
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the program starts.
  std::ofstream(tmpFile("notes.png")) << "not a picture\n";
  {
    std::ifstream full(image("listing.png"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(full)), {});
    // The first third still holds the PNG signature, so the file is recognised as PNG and fails
    // later, in the decoder.
    std::ofstream(tmpFile("cut.png"), std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  }
  struct {
    fs::path path;
    std::string err;  // expected start of standard error
  } cases[] = {
      {images_->path() / "missing.jpg",
       kPreprocess + "open " + (images_->path() / "missing.jpg").string() + ": No such file or directory\n"},
      {tmpFile("notes.png"), kPreprocess + "decoding " + tmpFile("notes.png").string() +
                                 ": unknown image format (not JPEG or PNG)\n"},
      {tmpFile("cut.png"), kPreprocess + "decoding PNG image " + tmpFile("cut.png").string() + ": "},
      {images_->path(), kPreprocess + "read " + images_->path().string() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run({"-image", c.path.string()});
    EXPECT_EQ(r.status, 1) << c.path;
    // Only the start is compared because the message for the cut PNG goes on with the reason for
    // the failure, which is not fixed here.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "") << c.path;
  }
}

TEST_F(OcrProgram, CommandLineErrorsAndHelp) {
  // Compared exactly, including the tab and the two-space indents.
  const std::string usageText =
      "Usage of veltrano-ocr:\n"
      "  -crop string\n"
      "    \toptional crop region as fractional \"x0,y0,x1,y1\" (0-1 each) to isolate a text "
      "column before OCR\n"
      "  -image string\n"
      "    \tpath to the image file to OCR\n";
  // Three outcomes are kept apart: a missing or empty image path gives the short usage line and
  // status 1, a request for help gives the long text and status 0, and a malformed command line
  // gives its reason, then the long text, and status 2.
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, kUsage},
      {{"-image="}, 1, kUsage},
      {{"-crop", "0,0,1,1"}, 1, kUsage},
      {{"-h"}, 0, usageText},
      {{"--help"}, 0, usageText},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\n" + usageText},
      {{"-image"}, 2, "flag needs an argument: -image\n" + usageText},
      {{"---image", "x"}, 2, "bad flag syntax: ---image\n" + usageText},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    // The first case has no arguments, so args[0] must not be read for it.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST_F(OcrProgram, UnwritableTemporaryFolderFailsPreprocessing) {
  fs::path missing = tmp_.path() / "gone";
  // Calls runProgram directly because run() would pass tmp_ itself, which exists. The folder
  // "gone" is never created.
  RunResult r = testing::runProgram(testing::ocrBinary(), {"-image", image("blank.png").string()},
                                    missing);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kPreprocess + "creating temporary file in " + missing.string() +
                       ": No such file or directory\n");
}

// The server stops a sidecar it no longer waits for; the temporary image
// must not stay behind then either.
TEST_F(OcrProgram, TerminationSignalRemovesTemporaryImage) {
  ScratchDir inputs;
  {
    // A page large enough to keep the engine busy for a while.
    PixHolder big(testing::whitePage(2400, 2400));
    PixHolder tile(testing::listingPage());
    // Six rows of three 800x400 tiles fill the 2400x2400 page exactly; the last one lands at
    // (1600, 2000).
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 3; ++x) {
        pixRasterop(big.pix, x * 800, y * 400, 800, 400, PIX_SRC, tile.pix, 0, 0);
      }
    }
    testing::writePng(big.pix, inputs / "big.png");
  }
  // Started without waiting, since the signal has to arrive while the program runs. The test must
  // then collect the process itself.
  pid_t pid = testing::startProgram(testing::ocrBinary(), {"-image", (inputs / "big.png").string()},
                                    tmp_.path());
  bool seen = false;
  // Looks up to 4000 times with 5 ms between looks, about 20 seconds. A signal sent before the
  // temporary image exists would prove nothing about its removal.
  for (int i = 0; i < 4000 && !seen; ++i) {
    for (const auto& name : tmp_.list()) seen = seen || name.starts_with("veltrano-ocr-pre-");
    if (!seen) ::usleep(5000);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // Repeats when the wait is interrupted. The process is collected before the first assertion, so
  // a failing test does not leave it running.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ASSERT_TRUE(seen) << "the temporary image never appeared";
  // A normal exit means the signal came too late to test anything, which is no failure of the
  // program.
  if (WIFEXITED(status)) GTEST_SKIP() << "the program finished before the signal arrived";
  ASSERT_TRUE(WIFSIGNALED(status));
  // The program must be seen to die of the signal itself; cleaning up and then exiting with a
  // status would not pass.
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(tmp_.list().empty());
}

// In an application folder the model comes from Resources/tessdata beside
// the program's folder; an empty one makes the engine fail, and the
// message names it.
TEST_F(OcrProgram, ApplicationModelFolderIsUsedWhenPresent) {
  ScratchDir bundle;
  fs::create_directories(bundle / "MacOS");
  fs::create_directories(bundle / "Resources");
  fs::path program = bundle.path() / "MacOS" / "veltrano-ocr";
  // A copy is needed because the model folder is looked up from where the program lies.
  fs::copy_file(testing::ocrBinary(), program);
  fs::path models = bundle.path() / "Resources" / "tessdata";

  // Only a folder counts; anything else leaves the engine's own lookup.
  std::ofstream(models) << "not a folder";
  RunResult r = testing::runProgram(program, {"-image", image("listing.png").string()}, tmp_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Casablanca"));
  fs::remove(models);

  // A folder cannot be created where a plain file of that name stands, hence the removal just
  // before.
  fs::create_directories(models);
  r = testing::runProgram(program, {"-image", image("blank.png").string()}, tmp_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("veltrano-ocr: OCR failed: loading the \"eng\" model from " +
                                models.string() + " failed: "))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(tmp_.list().empty());

  // With the model in place the same layout reads text.
  const fs::path installed = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";
  // Skipping here leaves out only the last part; the checks above have already run and their
  // failures still count.
  if (!fs::exists(installed)) GTEST_SKIP() << "no installed English model at " << installed;
  fs::create_symlink(installed, models / "eng.traineddata");
  r = testing::runProgram(program, {"-image", image("listing.png").string()}, tmp_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Casablanca"));
  EXPECT_TRUE(tmp_.list().empty());
}

}  // namespace
}  // namespace veltrano::ocr
