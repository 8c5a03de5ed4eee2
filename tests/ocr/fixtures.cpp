/*
 * Supplies the OCR tests with drawn pages, scratch folders and a way to run the built program.
 * Pages are returned as raw PIX pointers that the caller must destroy, for instance through
 * PixHolder. Both runProgram and startProgram go through spawn, which builds the arguments and
 * environment and redirects the standard streams; the first waits and collects the output, the
 * second returns at once. Failures during setup are thrown as runtime_error.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace veltrano::ocr::testing {
namespace fs = std::filesystem;

PIX* whitePage(int width, int height) {
  PIX* pix = pixCreate(width, height, 32);
  // Red, green and blue sit in the upper three bytes, so this value is white with a zero fourth
  // byte.
  pixSetAllArbitrary(pix, 0xffffff00);
  return pix;
}

PIX* listingPage() {
  PIX* pix = whitePage(800, 400);
  // Size 12 of the built-in font is clean enough for the English model.
  L_BMF* bmf = bmfCreate(nullptr, 12);
  if (bmf == nullptr) throw std::runtime_error("bitmap font not available");
  l_int32 width = 0, overflow = 0;
  // Rows are 55 pixels apart from y=40, which puts the sixth at 315, inside the 400-pixel page.
  // The right column uses the same rows, so its words line up with the first three on the left.
  for (std::size_t i = 0; i < kLeftColumn.size(); ++i) {
    pixSetTextline(pix, bmf, kLeftColumn[i].c_str(), 0x00000000, 20,
                   40 + static_cast<int>(i) * 55, &width, &overflow);
  }
  for (std::size_t i = 0; i < kRightColumn.size(); ++i) {
    pixSetTextline(pix, bmf, kRightColumn[i].c_str(), 0x00000000, 480,
                   40 + static_cast<int>(i) * 55, &width, &overflow);
  }
  bmfDestroy(&bmf);
  return pix;
}

void writePng(PIX* pix, const fs::path& path) {
  if (pixWrite(path.c_str(), pix, IFF_PNG) != 0) throw std::runtime_error("writing " + path.string());
}

void writeJpeg(PIX* pix, const fs::path& path) {
  if (pixWrite(path.c_str(), pix, IFF_JFIF_JPEG) != 0) {
    throw std::runtime_error("writing " + path.string());
  }
}

ScratchDir::ScratchDir() {
  std::string templ = (fs::temp_directory_path() / "veltrano-ocr-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and templ holds
  // the real folder name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

// The order of the names is unspecified, so compare counts or sort first.
std::vector<std::string> ScratchDir::list() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
  return names;
}

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace {

pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& tmpDir,
            const std::string& outPath, const std::string& errPath) {
  std::vector<std::string> argStore{program.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argStore, so it must be complete before this loop and outlive the
  // spawn call. The same holds for envStore below.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited TMPDIR is dropped so that the child doesn't get two entries and perhaps read
    // the old one.
    if (std::string_view(*e).starts_with("TMPDIR=")) continue;
    envStore.emplace_back(*e);
  }
  envStore.push_back("TMPDIR=" + tmpDir.string());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // Returns an error number instead of setting errno, and takes the path as given without
  // searching PATH. The actions are destroyed before the check, so the throw doesn't leak them.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
  return pid;
}

}  // namespace

RunResult runProgram(const fs::path& program, const std::vector<std::string>& args,
                     const fs::path& tmpDir) {
  ScratchDir outputs;  // kept apart from tmpDir so listing tmpDir stays exact
  fs::path outPath = outputs / "stdout";
  fs::path errPath = outputs / "stderr";
  pid_t pid = spawn(program, args, tmpDir, outPath, errPath);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  RunResult r;
  // A child killed by signal 9 is reported as 137, the way shells do it.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

// The caller must wait for the returned process itself, or it stays behind as a zombie after it
// ends.
pid_t startProgram(const fs::path& program, const std::vector<std::string>& args,
                   const fs::path& tmpDir) {
  return spawn(program, args, tmpDir, "/dev/null", "/dev/null");
}

fs::path ocrBinary() {
  const char* dir = std::getenv("VELTRANO_BIN_DIR");
  if (dir == nullptr) throw std::runtime_error("VELTRANO_BIN_DIR is not set");
  return fs::path(dir) / "veltrano-ocr";
}

}  // namespace veltrano::ocr::testing
