#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "core/quote.h"

namespace veltrano::ocr {

StderrCapture::StderrCapture(std::size_t keepBytes) : keep_(keepBytes) {
  std::fflush(stderr);
  std::cerr.flush();
  saved_ = ::dup(STDERR_FILENO);
  if (saved_ < 0) {
    finished_ = true;  // cannot restore later, so leave stderr alone
    return;
  }
  ::fcntl(saved_, F_SETFD, FD_CLOEXEC);
  int fds[2];
  int target = -1;
  if (::pipe(fds) == 0) {
    // A full pipe must drop output, not block the writer forever: only the
    // first bytes are wanted and nobody reads until finish().
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    readEnd_ = fds[0];
    target = fds[1];
  } else {
    target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  if (target >= 0) {
    ::dup2(target, STDERR_FILENO);
    ::close(target);
  }
}

StderrCapture::~StderrCapture() { finish(); }

const std::string& StderrCapture::finish() {
  if (finished_) return text_;
  finished_ = true;
  std::fflush(stderr);
  std::cerr.flush();
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  // Writes into the full pipe failed; the stream must not stay in error.
  std::clearerr(stderr);
  std::cerr.clear();
  if (readEnd_ >= 0) {
    std::string raw;
    char buf[4096];
    while (raw.size() < keep_) {
      ssize_t n = ::read(readEnd_, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(readEnd_);
    readEnd_ = -1;
    if (raw.size() > keep_) raw.resize(core::utf8PrefixLength(raw, keep_));
    text_ = std::move(raw);
  }
  return text_;
}

std::string oneLine(const std::string& text) {
  std::string out;
  bool pendingBreak = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      pendingBreak = !out.empty();
      continue;
    }
    if (pendingBreak) {
      out += "; ";
      pendingBreak = false;
    }
    out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  auto first = out.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : out.substr(first);
}

}  // namespace veltrano::ocr
