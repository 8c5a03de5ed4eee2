/*
 * Reads playlist and guide sources from disk or over HTTP, and keeps a packed copy of the last
 * good pair in one file. Both fetch functions send anything that is not an http(s) address to
 * readWholeFile, and HTTP failures get a message shape that plainFetchFailure later recognises.
 * The saved copy starts with a magic line and a key line, followed by two length-prefixed bodies;
 * writeSavedSources, hasSavedSources and readSavedSources must agree on that layout.
 */
#include "lineup/source_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/log.h"
#include "core/memory.h"
#include "epg/decompress.h"
#include "lineup/gzip.h"
#include "net/http_client.h"

namespace veltrano::lineup {

namespace {

// Sixty seconds, given to both HTTP fetches; local reads do not use it.
constexpr std::chrono::milliseconds kFetchTimeout{60'000};

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A negative value stands for a failed open and has nothing to close.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then the number may belong to another open
  // file.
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
  // Status 404 gives "unexpected HTTP status Not Found fetching <source>" with the cause "404 Not
  // Found". plainFetchFailure tests for the start of this text and quotes the cause, so change the
  // two together.
  return core::Error::wrap(fmt::format("unexpected HTTP status {} fetching {}", net::reasonPhrase(status), source),
                           core::errorf("{} {}", status, net::reasonPhrase(status)));
}

// Chooses the wording from the error's text. The status case must come first, because such an
// error also has an http(s) address and would otherwise be reported as unreachable.
std::string plainFetchFailure(std::string_view what, std::string_view address, const core::Error& e) {
  const std::string& m = e.message();
  if (m.starts_with("unexpected HTTP status ") && e.cause() != nullptr) {
    return fmt::format("the {} address answered {}", what, e.cause()->message());
  }
  if (isHTTPSource(address)) return fmt::format("the {} address could not be reached ({})", what, m);
  // Relies on readWholeFile ending its open error with the strerror text.
  if (m.ends_with(std::strerror(ENOENT))) return fmt::format("the {} file {} does not exist", what, address);
  return fmt::format("the {} could not be read ({})", what, m);
}

core::Error tooLarge(std::string_view path, std::uint64_t maxBytes) {
  return core::wrapf(net::ErrBodyTooLarge, "read {}: larger than the limit of {} bytes", path, maxBytes);
}

core::Result<std::string> readWholeFile(const std::string& path, std::uint64_t maxBytes) {
  // Without O_NONBLOCK, opening a pipe that has no writer would block here, before the file type
  // check could refuse it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return core::fail(core::errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the type and size belong to the file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::errorf("stat {}: {}", path, std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return core::fail(core::errorf("read {}: is a directory", path));
  if (!S_ISREG(st.st_mode)) return core::fail(core::errorf("read {}: not a regular file", path));
  const std::uint64_t limit = maxBytes > 0 ? maxBytes : UINT64_MAX;
  // Refuses an oversized file before memory is reserved for it.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return core::fail(tooLarge(path, maxBytes));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  core::adviseHugePages(out);
  char buf[1 << 16];
  std::size_t want = static_cast<std::size_t>(st.st_size);
  if (want > 0) {
    out.resize(want);
    std::size_t got = 0;
    // Reads straight into the result, without a copy through buf. One read may return less than
    // asked, so the loop goes on until the reported size is reached.
    while (got < want) {
      ssize_t n = ::read(fd.get(), out.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(core::errorf("read {}: {}", path, std::strerror(errno)));
      }
      // The file became shorter after fstat; the resize below drops the unfilled tail.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  // The file may have grown since: read to the end, within the limit.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errorf("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    // Checked before appending, so the result never exceeds the limit: with a limit of 100 and 90
    // bytes held, a chunk of 20 makes 110 and fails. A file that reports size zero is read
    // entirely by this loop.
    if (out.size() + static_cast<std::size_t>(n) > limit) return core::fail(tooLarge(path, maxBytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

core::Result<std::string> fetchSource(const std::string& address, const std::function<bool()>& cancelled,
                                      std::uint64_t maxBytes) {
  if (!isHTTPSource(address)) return readWholeFile(address, maxBytes);
  auto r = net::perform({.url = address, .timeout = kFetchTimeout, .cancelled = cancelled, .maxBodyBytes = maxBytes});
  if (!r) return core::fail(std::move(r).error());
  // Other success codes fail too, such as 204 or 206, since they do not stand for a complete body.
  if (r->status != 200) return core::fail(httpStatusError(address, r->status));
  return std::move(r->body);
}

core::Result<FetchResult> fetchSourceConditional(const std::string& address, const std::string& etag,
                                                 const std::string& lastModified,
                                                 const std::function<bool()>& cancelled, std::uint64_t maxBytes) {
  if (!isHTTPSource(address)) {
    auto body = readWholeFile(address, maxBytes);
    if (!body) return core::fail(std::move(body).error());
    return FetchResult{.body = std::move(*body)};
  }
  net::Request req{.url = address, .timeout = kFetchTimeout, .cancelled = cancelled, .maxBodyBytes = maxBytes};
  if (!etag.empty()) req.headers.emplace_back("If-None-Match", etag);
  if (!lastModified.empty()) req.headers.emplace_back("If-Modified-Since", lastModified);
  auto r = net::perform(req);
  if (!r) return core::fail(std::move(r).error());
  // Headers are added just above and only for validators, so a non-empty list means that the
  // caller has an earlier body the 304 can refer to.
  if (r->status == 304 && !req.headers.empty()) return FetchResult{.notModified = true};
  if (r->status != 200) return core::fail(httpStatusError(address, r->status));
  return FetchResult{.body = std::move(r->body), .etag = r->header("ETag"), .lastModified = r->header("Last-Modified")};
}

bool looksLikeM3U(std::string_view body) noexcept {
  std::string_view t = body;
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n')) {
    t.remove_prefix(1);
  }
  // The search over the whole body runs only when the header is absent, and it accepts lists that
  // start directly with entries.
  return t.starts_with("#EXTM3U") || body.find("#EXTINF") != std::string_view::npos;
}

namespace {

// Compared byte for byte by hasSavedSources. After a change to this text, existing copies count as
// absent rather than as damaged.
constexpr std::string_view kSavedMagic = "veltrano saved sources 1\n";

bool isGzip(std::string_view b) noexcept {
  // These two bytes open every gzip stream. The casts matter where char is signed: 0x8B would be
  // negative and never compare equal.
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0x1F && static_cast<unsigned char>(b[1]) == 0x8B;
}

core::Result<void> writeAllFd(int fd, std::string_view s, const std::string& path) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errorf("write {}: {}", path, std::strerror(errno)));
    }
    // A write may take just part of the data; the loop continues with what is left.
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads "<length>\n<bytes>" from the front of `rest`.
core::Result<std::string_view> takeSection(std::string_view& rest, const std::string& path) {
  auto nl = rest.find('\n');
  auto bad = [&] { return core::fail(core::errorf("read {}: malformed saved copy", path)); };
  // Twenty digits are enough for the largest 64-bit length; a longer or empty length line is
  // malformed.
  if (nl == std::string_view::npos || nl == 0 || nl > 20) return bad();
  std::size_t len = 0;
  for (char c : rest.substr(0, nl)) {
    if (c < '0' || c > '9') return bad();
    len = len * 10 + static_cast<std::size_t>(c - '0');
  }
  rest.remove_prefix(nl + 1);
  // Catches a file that ends before its declared length.
  if (len > rest.size()) return bad();
  std::string_view bytes = rest.substr(0, len);
  // Moves past the section so that the next call starts at the following length. From
  // "5\nhello3\nabc" the first call returns "hello" and leaves "3\nabc". The returned view points
  // into the caller's buffer.
  rest.remove_prefix(len);
  return bytes;
}

}  // namespace

core::Result<std::string> packSavedBody(std::string_view body) {
  // Packing gzip a second time would leave gzip bytes, not text, after the single gunzip on
  // reading.
  if (isGzip(body)) return std::string(body);
  return gzipCompress(body);
}

std::string savedSourcesKey(std::string_view m3uAddress, std::string_view xmltvAddress) {
  // The separator keeps different pairs apart: "ab" with "c" and "a" with "bc" would otherwise
  // join to the same text.
  std::string both = std::string(m3uAddress) + "\n" + std::string(xmltvAddress);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(both.data(), both.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // The 32 digest bytes become 64 hex characters, with no newline that could break the key line of
  // the saved file.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

core::Result<void> writeSavedSources(const std::string& path, std::string_view key, std::string_view packedM3U,
                                     std::string_view packedXMLTV) {
  // One name, so a copy cut short by a crash is overwritten next time.
  std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return core::fail(core::errorf("open {}: {}", tmp, std::strerror(errno)));
  // Run as a lambda so that a failure in any step reaches the shared cleanup below instead of
  // leaving the function with the temporary file in place.
  auto written = [&]() -> core::Result<void> {
    VEL_TRY(writeAllFd(fd.get(), kSavedMagic, tmp));
    VEL_TRY(writeAllFd(fd.get(), fmt::format("{}\n", key), tmp));
    VEL_TRY(writeAllFd(fd.get(), fmt::format("{}\n", packedM3U.size()), tmp));
    VEL_TRY(writeAllFd(fd.get(), packedM3U, tmp));
    VEL_TRY(writeAllFd(fd.get(), fmt::format("{}\n", packedXMLTV.size()), tmp));
    VEL_TRY(writeAllFd(fd.get(), packedXMLTV, tmp));
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd.get()) != 0) return core::fail(core::errorf("fsync {}: {}", tmp, std::strerror(errno)));
    return {};
  }();
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error is built before unlink runs, because unlink may overwrite errno.
    core::Error err = written ? core::errorf("rename {}: {}", path, std::strerror(errno)) : written.error();
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      core::logf("saved sources: unlink {}: {} (left behind)", tmp, std::strerror(errno));
    }
    return core::fail(std::move(err));
  }
  return {};
}

bool hasSavedSources(const std::string& path, std::string_view key) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // Covers exactly the magic, the key and a newline: 25 + 64 + 1 = 90 bytes for a key from
  // savedSourcesKey. A shorter file gives a short read and counts as no copy.
  std::string head(kSavedMagic.size() + key.size() + 1, '\0');
  ssize_t n = ::read(fd.get(), head.data(), head.size());
  return n == static_cast<ssize_t>(head.size()) && head == std::string(kSavedMagic) + std::string(key) + "\n";
}

core::Result<std::optional<SavedSources>> readSavedSources(const std::string& path, std::string_view key,
                                                            const SourceLimits& limits) {
  if (!hasSavedSources(path, key)) return std::nullopt;
  struct stat st {};
  // The modification time serves as the time of saving; if stat fails, savedAt keeps its default
  // value.
  core::Time savedAt = ::stat(path.c_str(), &st) == 0 ? core::Time::fromUnix(st.st_mtim.tv_sec) : core::Time{};
  // Packed bodies are never larger than what they hold can be.
  std::string file = VEL_TRY(readWholeFile(path, limits.maxPlaylistBytes + limits.maxFetchedGuideBytes() + 4096));
  // The sections below are views into `file`, so whatever leaves this function has to be copied or
  // unpacked first.
  std::string_view rest(file);
  rest.remove_prefix(kSavedMagic.size() + key.size() + 1);
  // Playlist first, guide second, in the order writeSavedSources wrote them.
  std::string_view m3uBytes = VEL_TRY(takeSection(rest, path));
  std::string_view xmlBytes = VEL_TRY(takeSection(rest, path));
  SavedSources saved{.savedAt = savedAt};
  saved.m3u = VEL_TRY(epg::gunzip(m3uBytes, limits.maxPlaylistBytes));
  // The guide stays gzip: the refresh inflates it within its own limit.
  saved.xmltv = std::string(xmlBytes);
  return saved;
}

}  // namespace veltrano::lineup
