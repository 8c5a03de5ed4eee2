/*
 * Checks that text sealed with a key file can be opened again, and that damaged values, damaged
 * keys and bad names are refused. The fixture gives each test a new temporary root whose
 * configuration folder does not exist yet, so the first Seal has to create both folder and key.
 * Stores built on the same folder share nothing in these tests but the files in it, which is how
 * they stand in for separate processes. Named secrets go through the same folder, one file for
 * each name.
 */
#include "platform/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace veltrano::platform {
namespace {

namespace fs = std::filesystem;

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "veltrano-cred-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
    // buffer, and root_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/config/veltrano";  // neither level exists yet
  }
  void TearDown() override { fs::remove_all(root_); }

  // The mask keeps the set-id and sticky bits as well as the permissions, so comparing with 0600
  // rules those out too.
  static unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // A file that cannot be opened reads as empty, so check that it exists before searching the
  // result for something that must be absent.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string root_;
  std::string dir_;
};

TEST_F(CredentialStoreTest, SealsAndOpensWithAPrivateKeyFile) {
  CredentialStore cs(dir_);
  // Covers empty text, an address carrying a login, text beyond ASCII and a long value.
  const std::string texts[] = {"", "http://host/get.php?username=u&password=p", "Ünïcødé ✓", std::string(5000, 'x')};
  for (const auto& text : texts) {
    auto sealed = cs.Seal(text);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_TRUE(CredentialStore::IsSealed(*sealed));
    EXPECT_EQ(sealed->find("password"), std::string::npos);
    auto opened = cs.Unseal(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, text);
  }
  // A fresh nonce every time: equal texts do not give equal values.
  EXPECT_NE(cs.Seal("same").value(), cs.Seal("same").value());
  EXPECT_FALSE(CredentialStore::IsSealed("http://host/list.m3u"));

  EXPECT_EQ(cs.keyPath(), dir_ + "/credential.key");
  EXPECT_EQ(mode(cs.keyPath()), 0600u);
  EXPECT_EQ(mode(dir_), 0700u);
  // The size that the check for a shortened key file also names in its message.
  EXPECT_EQ(fs::file_size(cs.keyPath()), 32u);

  // Another process (a new instance) reads what this one sealed.
  CredentialStore later(dir_);
  EXPECT_EQ(later.Unseal(cs.Seal("kept").value()).value(), "kept");
}

TEST_F(CredentialStoreTest, AlteredOrForeignValuesAreRejected) {
  CredentialStore cs(dir_);
  std::string sealed = cs.Seal("http://host/secret").value();
  // The prefix is cut off so that the positions below count from the start of the encoded data.
  std::string body = sealed.substr(CredentialStore::kSealedPrefix.size());
  // Positions in the nonce, the ciphertext and the tag.
  for (std::size_t pos : {std::size_t{2}, body.size() / 2, body.size() - 6}) {
    std::string altered = sealed;
    char& c = altered[CredentialStore::kSealedPrefix.size() + pos];
    // Swapping between two letters always changes the character yet keeps it valid in the
    // encoding, so the value still decodes and it is authentication that must fail.
    c = c == 'A' ? 'B' : 'A';
    auto r = cs.Unseal(altered);
    ASSERT_FALSE(r) << "position " << pos;
    EXPECT_TRUE(r.error().message().starts_with("opening protected value: authentication failed"))
        << r.error().message();
  }
  // In turn: nothing after the prefix, too little data, characters outside the encoding, a value
  // one character short, and text that was never sealed. Only refusal is required, not a certain
  // message.
  for (std::string bad : {std::string("enc:v1:"), std::string("enc:v1:AAAA"), std::string("enc:v1:!!!!"),
                          sealed.substr(0, sealed.size() - 1), std::string("http://clear")}) {
    EXPECT_FALSE(cs.Unseal(bad)) << bad;
  }
  // A value sealed under another key fails instead of giving garbage.
  CredentialStore other(root_ + "/other");
  // Gives the second store a key of its own. Unseal does not create one, so without this step the
  // error would be about a missing key.
  ASSERT_TRUE(other.Seal("make a key").has_value());
  auto foreign = other.Unseal(sealed);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find("authentication failed"), std::string::npos);
}

TEST_F(CredentialStoreTest, MissingKeyIsNamedAndNotRecreatedForReading) {
  std::string sealed = CredentialStore(dir_).Seal("secret").value();
  fs::remove(dir_ + "/credential.key");
  // A new store, so that a key the sealing one may still hold in memory cannot help.
  CredentialStore cs(dir_);
  auto r = cs.Unseal(sealed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCredentialKeyMissing));
  EXPECT_EQ(r.error().message(),
            "credential key " + dir_ + "/credential.key is missing: protected values cannot be read without it");
  // A new key could not open the old values and would hide that the right one is gone.
  EXPECT_FALSE(fs::exists(cs.keyPath()));
}

TEST_F(CredentialStoreTest, UnsafeKeyFilesAreRefused) {
  struct Case {
    const char* name;
    // Receives the path of a good key file and spoils it in one way.
    std::function<void(const std::string& key)> damage;
    std::string wantInMessage;
  };
  const std::vector<Case> cases = {
      {"readable by others", [](const std::string& k) { ::chmod(k.c_str(), 0644); },
       "has mode 0644: others may read it; it must be 0600"},
      {"group writable", [](const std::string& k) { ::chmod(k.c_str(), 0620); }, "has mode 0620"},
      {"too short", [](const std::string& k) { fs::resize_file(k, 16); }, "holds 16 bytes, want 32"},
      {"a symbolic link",
       [](const std::string& k) {
         // The real file keeps its content and mode under the new name, so the link is the only
         // thing left to object to.
         fs::rename(k, k + ".real");
         fs::create_symlink(k + ".real", k);
       },
       "opening"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a clean folder the Seal below would meet the key spoiled by the previous case.
    fs::remove_all(dir_);
    std::string sealed = CredentialStore(dir_).Seal("secret").value();
    c.damage(dir_ + "/credential.key");
    CredentialStore cs(dir_);
    auto r = cs.Unseal(sealed);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.wantInMessage), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(dir_ + "/credential.key"), std::string::npos) << r.error().message();
    EXPECT_FALSE(cs.Seal("new"));  // never silently replaced
  }
}

TEST_F(CredentialStoreTest, ConcurrentFirstUseAgreesOnOneKey) {
  // Sized before the threads start and never resized, and each thread writes only its own element,
  // so no lock is needed.
  std::vector<std::string> sealed(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and outlives them thanks to the joins.
    threads.emplace_back([&, i] {
      CredentialStore cs(dir_);  // separate instances, like separate processes
      auto s = cs.Seal("v" + std::to_string(i));
      if (s) sealed[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  // One store can open all four values only if every thread ended up using the same key.
  CredentialStore reader(dir_);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto r = reader.Unseal(sealed[i]);
    ASSERT_TRUE(r) << i << ": " << (r ? "" : r.error().message());
    EXPECT_EQ(*r, "v" + std::to_string(i));
  }
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "credential.key") << "left behind: " << entry.path();
  }
}

TEST_F(CredentialStoreTest, NamedSecrets) {
  CredentialStore cs(dir_);
  // Asked before anything is stored, when even the folder is absent: this still counts as "not
  // found".
  auto missing = cs.GetSecret("refresh-token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrSecretNotFound));

  ASSERT_TRUE(cs.SetSecret("refresh-token", "first"));
  // Setting a name again replaces its value.
  ASSERT_TRUE(cs.SetSecret("refresh-token", "AEu4IL2-token"));
  EXPECT_EQ(cs.GetSecret("refresh-token").value(), "AEu4IL2-token");
  std::string file = dir_ + "/refresh-token.secret";
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(slurp(file).find("AEu4IL2"), std::string::npos);

  ASSERT_TRUE(cs.DeleteSecret("refresh-token"));
  // Deleting a secret that is already gone succeeds.
  ASSERT_TRUE(cs.DeleteSecret("refresh-token"));
  EXPECT_FALSE(cs.GetSecret("refresh-token"));

  // The name becomes part of a file name, so empty names, separators, leading dots and blanks are
  // refused.
  for (const char* bad : {"", "../escape", ".hidden", "a/b", "sp ace"}) {
    auto r = cs.SetSecret(bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid secret name")) << r.error().message();
  }
  // Where "../escape" would have landed, one level above the store's folder.
  EXPECT_FALSE(fs::exists(root_ + "/config/escape.secret"));
}

}  // namespace
}  // namespace veltrano::platform
