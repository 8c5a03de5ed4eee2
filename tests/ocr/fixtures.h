// Test helpers: pictures drawn with the image library's built-in bitmap
// font, a scratch folder, and running the built program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <leptonica/allheaders.h>

namespace veltrano::ocr::testing {

struct PixHolder {
  PIX* pix = nullptr;
  explicit PixHolder(PIX* p) : pix(p) {}
  ~PixHolder() { pixDestroy(&pix); }
  PixHolder(const PixHolder&) = delete;
  PixHolder& operator=(const PixHolder&) = delete;
};

// White 32-bit picture of the given size.
PIX* whitePage(int width, int height);

// An info-channel listing: a left column with numbered channels, titles and
// years, and a right column of other words, 800x400.
PIX* listingPage();
inline const std::vector<std::string> kLeftColumn = {"PLUS 1", "The Great Escape", "1963",
                                                     "PLUS 2", "Casablanca",       "1942"};
inline const std::vector<std::string> kRightColumn = {"NEWS", "WEATHER", "SPORT"};

void writePng(PIX* pix, const std::filesystem::path& path);
void writeJpeg(PIX* pix, const std::filesystem::path& path);

// A fresh folder removed with everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the entries in the folder.
  std::vector<std::string> list() const;

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `program` with args; TMPDIR is set to tmpDir, everything else is
// inherited; standard input is /dev/null.
RunResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& tmpDir);

// Starts `program` like runProgram but returns at once with its process id;
// standard output and error go to /dev/null.
pid_t startProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& tmpDir);

// <build>/bin/veltrano-ocr, from VELTRANO_BIN_DIR.
std::filesystem::path ocrBinary();

}  // namespace veltrano::ocr::testing
