#include "lineup/source_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/memory.h"
#include "net/http_client.h"

namespace veltrano::lineup {

namespace {

constexpr std::chrono::milliseconds kFetchTimeout{60'000};

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool isHTTPSource(std::string_view address) noexcept {
  return address.starts_with("http://") || address.starts_with("https://");
}

core::Error httpStatusError(std::string_view source, int status) {
  return core::errorf("unexpected HTTP status {} fetching {}", net::reasonPhrase(status), source);
}

core::Result<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::fail(core::errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::errorf("stat {}: {}", path, std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return core::fail(core::errorf("read {}: is a directory", path));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  core::adviseHugePages(out);
  char buf[1 << 16];
  std::size_t want = static_cast<std::size_t>(st.st_size);
  if (want > 0) {
    out.resize(want);
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd.get(), out.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(core::errorf("read {}: {}", path, std::strerror(errno)));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  // The file may have grown (or be a pipe with no size): read to the end.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errorf("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

core::Result<std::string> fetchSource(const std::string& address, const std::function<bool()>& cancelled) {
  if (!isHTTPSource(address)) return readWholeFile(address);
  auto r = net::perform({.url = address, .timeout = kFetchTimeout, .cancelled = cancelled});
  if (!r) return core::fail(std::move(r).error());
  if (r->status != 200) return core::fail(httpStatusError(address, r->status));
  return std::move(r->body);
}

core::Result<FetchResult> fetchSourceConditional(const std::string& address, const std::string& etag,
                                                 const std::string& lastModified,
                                                 const std::function<bool()>& cancelled) {
  if (!isHTTPSource(address)) {
    auto body = readWholeFile(address);
    if (!body) return core::fail(std::move(body).error());
    return FetchResult{.body = std::move(*body)};
  }
  net::Request req{.url = address, .timeout = kFetchTimeout, .cancelled = cancelled};
  if (!etag.empty()) req.headers.emplace_back("If-None-Match", etag);
  if (!lastModified.empty()) req.headers.emplace_back("If-Modified-Since", lastModified);
  auto r = net::perform(req);
  if (!r) return core::fail(std::move(r).error());
  if (r->status == 304) return FetchResult{.notModified = true};
  if (r->status != 200) return core::fail(httpStatusError(address, r->status));
  return FetchResult{.body = std::move(r->body), .etag = r->header("ETag"), .lastModified = r->header("Last-Modified")};
}

}  // namespace veltrano::lineup
