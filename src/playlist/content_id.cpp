/*
 * Builds an entry's content id, either from its tvg id or from a hash of its label and stream
 * address, and strips duplicate suffixes again. The hash path goes through a per-thread OpenSSL
 * holder, whose digest feeds the hexadecimal writer. Text is trimmed before use, so stray spaces
 * around a field do not change the id.
 */
#include "playlist/content_id.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "playlist/text.h"

namespace veltrano::playlist {
namespace {

// Fetching the digest and creating a context cost more than hashing a short
// name, so each thread keeps one of each.
struct Sha256 {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  Sha256() : md(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx(EVP_MD_CTX_new()) {
    if (md == nullptr || ctx == nullptr) throw std::runtime_error("SHA-256 is not available from OpenSSL");
  }
  ~Sha256() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  // The destructor frees both pointers, so a copy would free them a second time.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  std::array<unsigned char, 32> digest(std::string_view a, std::string_view b, std::string_view c) {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    // Init restarts the context, so nothing from an earlier digest carries over. The three parts
    // are hashed as one continuous byte stream without being joined in memory first.
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 || EVP_DigestUpdate(ctx, c.data(), c.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) {
      throw std::runtime_error("SHA-256 digest failed");
    }
    return out;
  }
};

Sha256& sha256() {
  // A context holds the state of a running hash, so threads must not share one.
  thread_local Sha256 h;
  return h;
}

}  // namespace

void appendContentID(std::string& out, std::string_view tvgID, std::string_view tvgName, std::string_view name,
                     std::string_view streamURL) {
  std::string_view id = trimSpace(tvgID);
  if (!id.empty()) {
    appendLower(out, id);
    return;
  }
  std::string_view label = trimSpace(!tvgName.empty() ? tvgName : name);
  auto d = sha256().digest(label, "|", trimSpace(streamURL));
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t start = out.size();
  out.resize(start + 32);
  char* dst = out.data() + start;
  // Half of the 32 digest bytes fill the 32 characters, high four bits first: byte 0xA7 becomes
  // "a7".
  for (std::size_t i = 0; i < 16; ++i) {
    dst[2 * i] = hex[d[i] >> 4];
    dst[2 * i + 1] = hex[d[i] & 0x0F];
  }
}

std::string GenerateContentID(std::string_view tvgID, std::string_view tvgName, std::string_view name,
                              std::string_view streamURL) {
  std::string out;
  appendContentID(out, tvgID, tvgName, name, streamURL);
  return out;
}

std::string_view baseContentID(std::string_view contentID) noexcept {
  // Searching from the end removes one suffix only: "news__1__2" gives "news__1".
  auto at = contentID.rfind("__");
  return at == std::string_view::npos ? contentID : contentID.substr(0, at);
}

}  // namespace veltrano::playlist
