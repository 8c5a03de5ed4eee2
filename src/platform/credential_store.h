// Protection at rest for secrets the server must keep (provider addresses
// with credentials, the account's refresh token).
//
// A 32-byte random key lives in "credential.key" (mode 0600) in the store's
// folder, by default DefaultConfigDir(), created with mode 0700 on first use.
// Sealed values are "enc:v1:" + base64(nonce[12] | ciphertext | tag[16]),
// AES-256-GCM, so they are printable and never confused with a clear
// address. The key itself is never returned, logged or written elsewhere.
//
// Thread-safe: the key is loaded once under a mutex and kept in memory.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::platform {

// The key file is absent although a sealed value must be opened.
inline const core::NamedError ErrCredentialKeyMissing{"credential key missing"};
// A named secret that was never stored.
inline const core::NamedError ErrSecretNotFound{"secret not found"};

class CredentialStore {
 public:
  static constexpr std::string_view kSealedPrefix = "enc:v1:";
  static constexpr std::string_view kKeyFileName = "credential.key";

  // `dir` holds the key file and the named secrets.
  explicit CredentialStore(std::string dir);
  ~CredentialStore();
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // The store in DefaultConfigDir().
  static std::shared_ptr<CredentialStore> Default();

  const std::string& dir() const noexcept { return dir_; }
  std::string keyPath() const;

  // True when `value` has the sealed form's prefix (it may still fail to
  // open); anything else is a clear value written before protection existed.
  static bool IsSealed(std::string_view value) noexcept;

  // Encrypts `clear` with a fresh nonce; creates the key on first use.
  core::Result<std::string> Seal(std::string_view clear);
  // Decrypts a value made by Seal. Fails (never returns garbage) when the key
  // file is missing (ErrCredentialKeyMissing), unusable, or the value was
  // altered.
  core::Result<std::string> Unseal(std::string_view sealed);

  // Named secrets, each sealed in its own 0600 file "<name>.secret" in dir().
  // Names are letters, digits, '.', '_' and '-', not starting with '.'.
  core::Result<void> SetSecret(std::string_view name, std::string_view value);
  // ErrSecretNotFound when the secret was never stored.
  core::Result<std::string> GetSecret(std::string_view name);
  // Removing a missing secret succeeds.
  core::Result<void> DeleteSecret(std::string_view name);

 private:
  using Key = std::array<unsigned char, 32>;
  core::Result<const Key*> key(bool create);
  core::Result<std::string> secretPath(std::string_view name) const;

  std::string dir_;
  std::mutex mu_;
  std::optional<Key> key_;  // guarded by mu_; loaded once
};

}  // namespace veltrano::platform
