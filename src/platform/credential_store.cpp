/*
 * Encrypts values with AES-256-GCM under a key held in a private file, and keeps named secrets as
 * sealed files in the same directory. Seal may create the key on first use, while Unseal insists
 * on an existing one, since a new key could not open old values. key() loads the key once and
 * caches it under mu_. SetSecret and GetSecret add the file handling around Seal and Unseal,
 * through writePrivateFile and readPrivateFile.
 */
#include "platform/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/quote.h"
#include "platform/data_dirs.h"

namespace veltrano::platform {

namespace {

// Twelve bytes is OpenSSL's default nonce length for GCM, so neither Seal nor Unseal sets it. Both
// sizes are part of the stored format: changing one would make existing sealed values unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

core::Error errnoError(std::string_view what, const std::string& path, int err) {
  return core::errorf("{} {}: {}", what, path, std::strerror(err));
}

// Closes a descriptor on scope exit.
class Fd {
 public:
  // Accepts the negative result of a failed open, which the destructor then leaves alone. Copying
  // is barred because two owners would close the same descriptor.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Removes a temporary file on scope exit unless released.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// write() may take fewer bytes than asked, so the loop goes on from where it stopped; a call
// interrupted by a signal is repeated.
core::Result<void> writeAll(int fd, const void* data, std::size_t size, const std::string& path) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(errnoError("writing", path, errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes `data` to a new private file beside `path` and moves it into place,
// so readers never see a half-written file. With `exclusive` an existing
// file wins (link fails) and EEXIST is reported as success=false.
core::Result<bool> writePrivateFile(const std::string& path, const void* data, std::size_t size, bool exclusive) {
  // A unique name per writer: threads and processes may race on first use.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp fills in the X characters inside `tmp` itself, so the guard can be built only
  // afterwards. The file sits beside `path` because link and rename do not work across file
  // systems.
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // created with mode 0600
  if (fd.get() < 0) return core::fail(errnoError("creating", tmp, errno));
  TempFile guard(tmp);
  VEL_TRY(writeAll(fd.get(), data, size, tmp));
  // The data must reach the disk before the file gets its final name, or a crash could leave that
  // name on incomplete contents.
  if (::fsync(fd.get()) != 0) return core::fail(errnoError("syncing", tmp, errno));
  if (exclusive) {
    // link() does not replace an existing name. On success the file has two names, and the guard,
    // not released here, removes the temporary one on return.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) return false;
      return core::fail(errnoError("creating", path, errno));
    }
    return true;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return core::fail(errnoError("replacing", path, errno));
  // After the rename the temporary name is gone, so there is nothing left for the guard to remove.
  guard.release();
  return true;
}

core::Result<void> ensurePrivateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (std::filesystem::is_directory(p, ec)) return {};
  if (p.has_parent_path() && p.parent_path() != p) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return core::fail(core::errorf("creating {}: {}", p.parent_path().string(), ec.message()));
  }
  // Only the last level is created with mode 0700; missing parents get the default mode. EEXIST is
  // accepted because another process may create the directory after the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(errnoError("creating", dir, errno));
  return {};
}

// Reads a file that must be a private regular file of this user.
core::Result<std::string> readPrivateFile(const std::string& path, std::string_view what) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the open
  // descriptor, so the file examined is the very file that is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return core::fail(errnoError("opening", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(errnoError("checking", path, errno));
  if (!S_ISREG(st.st_mode)) return core::fail(core::errorf("{} {} is not a regular file", what, path));
  if (st.st_uid != ::geteuid()) return core::fail(core::errorf("{} {} belongs to another user", what, path));
  // The mask covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return core::fail(core::errorf("{} {} has mode {:04o}: others may read it; it must be 0600", what, path,
                                   st.st_mode & 07777));
  }
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      OPENSSL_cleanse(data.data(), data.size());
      return core::fail(errnoError("reading", path, errno));
    }
    // The file may have shrunk since fstat; `data` is then cut to what was read.
    if (n == 0) break;
    off += static_cast<std::size_t>(n);
  }
  data.resize(off);
  return data;
}

// Each started group of three bytes takes four characters: 28 bytes give 4 * 10 = 40.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string base64Encode(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Reverses base64Encode: 40 characters decode to 30 bytes, and two "=" at the end bring that down
// to 28. Empty text, or a length that is not a multiple of four, is refused.
std::optional<std::vector<unsigned char>> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(3 * text.size() / 4);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the bytes that padding stands for; drop them.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct CipherCtx {
  // May be null if allocation fails, so Seal and Unseal test it before use; EVP_CIPHER_CTX_free
  // accepts null.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The name becomes part of a file name, so the slash is not among the allowed characters and a
// leading dot is refused, which keeps the file directly in the store's directory.
bool validSecretName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

CredentialStore::CredentialStore(std::string dir) : dir_(std::move(dir)) {}

CredentialStore::~CredentialStore() {
  // Unlike a plain memset, OPENSSL_cleanse is not optimised away just before the memory is freed.
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::shared_ptr<CredentialStore> CredentialStore::Default() {
  // Each call builds a new store, which loads and caches the key for itself.
  return std::make_shared<CredentialStore>(DefaultConfigDir());
}

std::string CredentialStore::keyPath() const { return (std::filesystem::path(dir_) / kKeyFileName).string(); }

bool CredentialStore::IsSealed(std::string_view value) noexcept { return value.starts_with(kSealedPrefix); }

// The returned pointer refers to key_ inside the store, so it must not outlive the store. The lock
// is held through the file work, so threads sharing a store load the key once. After a failure
// key_ stays empty and the next call tries again.
core::Result<const CredentialStore::Key*> CredentialStore::key(bool create) {
  std::lock_guard lock(mu_);
  if (key_) return &*key_;
  const std::string path = keyPath();
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present and is refused later by
  // readPrivateFile instead of leading to a new key.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::fail(errnoError("checking credential key", path, errno));
    if (!create) {
      return core::fail(core::Error::wrap(
          fmt::format("credential key {} is missing: protected values cannot be read without it", path),
          core::Error(ErrCredentialKeyMissing)));
    }
    VEL_TRY(ensurePrivateDir(dir_));
    Key fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
      return core::fail(core::Error("generating credential key: no secure random source"));
    }
    // If two processes race, the loser's link fails, its fresh key is dropped and both go on with
    // the winner's. Replacing the file instead could orphan values already sealed under the first
    // key.
    auto written = writePrivateFile(path, fresh.data(), fresh.size(), /*exclusive=*/true);
    // Wiped before the result is checked, so the failure path leaves no copy in `fresh` either.
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!written) return core::fail(written.error());
    // Whether we or a concurrent process created it, read what is on disk.
  }
  std::string data = VEL_TRY(readPrivateFile(path, "credential key"));
  if (data.size() != Key{}.size()) {
    std::size_t n = data.size();
    OPENSSL_cleanse(data.data(), data.size());
    return core::fail(core::errorf("credential key {} holds {} bytes, want 32", path, n));
  }
  key_.emplace();
  std::memcpy(key_->data(), data.data(), key_->size());
  OPENSSL_cleanse(data.data(), data.size());
  return &*key_;
}

core::Result<std::string> CredentialStore::Seal(std::string_view clear) {
  const Key* k = VEL_TRY(key(/*create=*/true));
  // Layout is nonce, ciphertext, tag, and GCM ciphertext is as long as the clear text: 5 bytes
  // make 12 + 5 + 16 = 33, or 44 base64 characters after the prefix.
  std::vector<unsigned char> buf(kNonceSize + clear.size() + kTagSize);
  unsigned char* nonce = buf.data();
  unsigned char* ct = buf.data() + kNonceSize;
  unsigned char* tag = ct + clear.size();
  // GCM requires that a nonce is not reused under one key. A fresh random one per call also means
  // that sealing the same text twice gives different results.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return core::fail(core::Error("sealing: no secure random source"));
  CipherCtx c;
  int len = 0;
  // The chain stops at the first failing step. The tag exists only after the final call, which
  // writes no bytes in GCM mode and so leaves the ciphertext as it is.
  bool ok = c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k->data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.ctx, ct, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                              static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, ct + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return core::fail(core::Error("sealing: encryption failed"));
  return std::string(kSealedPrefix) + base64Encode(buf.data(), buf.size());
}

core::Result<std::string> CredentialStore::Unseal(std::string_view sealed) {
  if (!IsSealed(sealed)) return core::fail(core::Error("opening protected value: not in the sealed form"));
  auto raw = base64Decode(sealed.substr(kSealedPrefix.size()));
  // 28 bytes is the sealed form of an empty value; anything shorter would make the subtraction for
  // ctSize wrap around. Checking before the key is loaded reports malformed text as such even when
  // the key is missing.
  if (!raw || raw->size() < kNonceSize + kTagSize) {
    return core::fail(core::Error("opening protected value: malformed sealed text"));
  }
  const Key* k = VEL_TRY(key(/*create=*/false));
  const std::size_t ctSize = raw->size() - kNonceSize - kTagSize;
  unsigned char* nonce = raw->data();
  unsigned char* ct = nonce + kNonceSize;
  unsigned char* tag = ct + ctSize;
  std::string out(ctSize, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  int len = 0;
  // The tag must be set before the final call, which compares it. Until that succeeds the bytes in
  // `out` are unverified, so a failure wipes them and returns none.
  bool ok = c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k->data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, pt, &len, ct, static_cast<int>(ctSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, pt + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return core::fail(core::errorf(
        "opening protected value: authentication failed (altered value, or key {} is not the one that sealed it)",
        keyPath()));
  }
  return out;
}

core::Result<std::string> CredentialStore::secretPath(std::string_view name) const {
  if (!validSecretName(name)) return core::fail(core::errorf("invalid secret name {}", core::quote(name)));
  return (std::filesystem::path(dir_) / (std::string(name) + ".secret")).string();
}

core::Result<void> CredentialStore::SetSecret(std::string_view name, std::string_view value) {
  std::string path = VEL_TRY(secretPath(name));
  // Sealing comes before the file is touched, so a failure here leaves the former secret in place.
  // It also creates the directory when no key exists yet.
  std::string sealed = VEL_TRY(Seal(value));
  VEL_TRY(writePrivateFile(path, sealed.data(), sealed.size(), /*exclusive=*/false));
  return {};
}

core::Result<std::string> CredentialStore::GetSecret(std::string_view name) {
  std::string path = VEL_TRY(secretPath(name));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Reported with its own error, so a caller can tell a secret that was not stored from one that
    // cannot be read.
    if (errno == ENOENT) {
      return core::fail(core::Error::wrap(fmt::format("secret {} is not stored", std::string(name)),
                                          core::Error(ErrSecretNotFound)));
    }
    return core::fail(errnoError("checking secret", path, errno));
  }
  std::string sealed = VEL_TRY(readPrivateFile(path, "secret file"));
  return Unseal(sealed);
}

core::Result<void> CredentialStore::DeleteSecret(std::string_view name) {
  std::string path = VEL_TRY(secretPath(name));
  // A secret that is already gone counts as deleted, so repeating the call succeeds. The key file
  // stays.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::fail(errnoError("removing secret", path, errno));
  return {};
}

}  // namespace veltrano::platform
