// The encrypted credential file, driven through its three operations on real files.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "credential_test_support.hpp"
#include "credentials/credential_codec.hpp"
#include "credentials/credential_file.hpp"

namespace qel::credentials {
namespace {

using namespace qel::credentials::test;

// SHA-256 of the accounts, computed independently (Python's hashlib).
constexpr const char* alpha_hash = "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8";
// In ascending order the digests run alpha (8e), gamma (be), beta (f4), so the expected maps below
// do not follow the order of the names.
constexpr const char* beta_hash = "f44e64e75f3948e9f73f8dfa94721c4ce8cbb4f265c4790c702b2d41cfbf2753";
constexpr const char* gamma_hash = "be9d587defa1f0c09ef49eb17e206983a5f8f8289e4281860bd0ee5a19592c67";

// Runs the independent opener on the folder and answers what it printed (empty on failure).
std::string open_with_independent_tool(const fs::path& dir) {
  // The quotes keep the shell from splitting the folder's path; a path with a single quote in it
  // would end them early.
  std::string command = std::string("python3 ") + QEL_OPEN_STORE_SCRIPT + " '" + dir.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  // The exit status is known only once the pipe is closed, after all output has been read. A
  // failing script is recorded here as a test failure, and the caller still gets whatever was
  // printed.
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << "the independent opener failed";
  return out;
}

using FileStore = CredentialFolder;

TEST_F(FileStore, FirstStoreCreatesPrivateFolderKeyAndStoreOfDocumentedSize) {
  // Each of these characters tests one JSON rule: the quote and the line break must be escaped,
  // while é stays as its two UTF-8 bytes.
  const std::string secret = "tok\"en\n\xC3\xA9";  // a quote, a line break and é
  ASSERT_TRUE(file_secret_store("alpha", secret).has_value());

  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(store_file()), 0600u);
  EXPECT_EQ(read_bytes(key_file()).size(), 32u);

  // {"<64 digits>":"tok\"en\né"}: braces, quoted key, colon, quoted escaped secret.
  const std::string json = std::string("{\"") + alpha_hash + "\":\"tok\\\"en\\n\xC3\xA9\"}";
  auto store = read_bytes(store_file());
  // The 29 bytes are the version byte, a 12-byte nonce and a 16-byte tag; GCM adds no padding, so
  // the ciphertext is as long as the JSON. Here that is 82 bytes of JSON and a file of 111. It
  // must be an ASSERT, because the next check reads the first byte.
  ASSERT_EQ(store.size(), 29 + json.size());
  EXPECT_EQ(store[0], 0x01);
  EXPECT_EQ(open_with_independent_tool(dir()), json);
  // Nothing but the two files is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);
}

TEST_F(FileStore, IndependentToolReadsTheMapInAscendingKeyOrderWhateverTheStoreOrder) {
  const std::string expected = std::string("{\"") + alpha_hash + "\":\"a\",\"" + gamma_hash + "\":\"\\u0000g\",\"" +
                               beta_hash + "\":\"b/\xE2\x82\xAC\"}";
  for (auto order : {std::array{0, 1, 2}, std::array{2, 1, 0}, std::array{1, 2, 0}}) {
    // Each order starts without a folder, so the key is made anew too and no entry of the round
    // before can hide a lost one.
    fs::remove_all(dir());
    // The explicit length keeps the leading NUL in gamma's secret; built from the bare literal,
    // the string would be empty.
    const std::array<std::pair<std::string, std::string>, 3> entries{
        {{"alpha", "a"}, {"beta", "b/\xE2\x82\xAC"}, {"gamma", std::string("\0g", 2)}}};
    for (int i : order) ASSERT_TRUE(file_secret_store(entries[i].first, entries[i].second).has_value());
    EXPECT_EQ(open_with_independent_tool(dir()), expected);
    for (const auto& [account, secret] : entries) EXPECT_EQ(file_secret_get(account).value(), secret);
  }
}

// Storing the same secret twice gives the same plaintext under the same key, so the nonce must
// differ: GCM loses its protection when a key and nonce pair is used again.
TEST_F(FileStore, EveryStoreUsesAFreshNonceUnderTheSameKey) {
  ASSERT_TRUE(file_secret_store("alpha", "one").has_value());
  auto first = read_bytes(store_file());
  auto key = read_bytes(key_file());
  ASSERT_TRUE(file_secret_store("alpha", "one").has_value());
  auto second = read_bytes(store_file());
  EXPECT_EQ(read_bytes(key_file()), key);
  ASSERT_EQ(first.size(), second.size());
  // Offsets 1 to 12 hold the nonce, right after the version byte.
  EXPECT_NE(Bytes(first.begin() + 1, first.begin() + 13), Bytes(second.begin() + 1, second.begin() + 13));
  EXPECT_EQ(open_with_independent_tool(dir()), std::string("{\"") + alpha_hash + "\":\"one\"}");
  EXPECT_EQ(file_secret_get("alpha").value(), "one");
}

// With no folder, a lookup finds nothing and a removal succeeds, and neither makes the folder or
// its parent "nested". Only a store may create them.
TEST_F(FileStore, ReadingWithoutAFolderCreatesNothing) {
  EXPECT_EQ(file_secret_get("alpha").value(), std::nullopt);
  EXPECT_TRUE(file_secret_remove("alpha").has_value());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(dir().parent_path()));
}

// Once the folder exists, a lookup alone is enough to make the key. Other tests here rely on this
// to get a key before they seal a store of their own.
TEST_F(FileStore, ReadingAnExistingFolderCreatesTheKeyOnly) {
  fs::create_directories(dir());
  EXPECT_EQ(file_secret_get("alpha").value(), std::nullopt);
  EXPECT_EQ(read_bytes(key_file()).size(), 32u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_FALSE(fs::exists(store_file()));
}

// After the first removal beta remains, so the file is rewritten; after the second the map is
// empty and the file goes. The key must stay byte for byte the same.
TEST_F(FileStore, RemovingTheLastAccountDeletesTheStoreButKeepsTheKey) {
  ASSERT_TRUE(file_secret_store("alpha", "a").has_value());
  ASSERT_TRUE(file_secret_store("beta", "b").has_value());
  ASSERT_TRUE(file_secret_remove("alpha").has_value());
  EXPECT_EQ(open_with_independent_tool(dir()), std::string("{\"") + beta_hash + "\":\"b\"}");
  auto key = read_bytes(key_file());
  ASSERT_TRUE(file_secret_remove("beta").has_value());
  EXPECT_FALSE(fs::exists(store_file()));
  EXPECT_EQ(read_bytes(key_file()), key);
  EXPECT_EQ(file_secret_get("beta").value(), std::nullopt);
}

TEST_F(FileStore, RemovingAnUnknownAccountLeavesTheStoreUntouched) {
  ASSERT_TRUE(file_secret_store("alpha", "a").has_value());
  auto before = read_bytes(store_file());
  auto inode = inode_of(store_file());
  ASSERT_TRUE(file_secret_remove("beta").has_value());
  // Equal bytes already rule out a new sealing, since that would have brought a fresh nonce.
  EXPECT_EQ(read_bytes(store_file()), before);
  // A rewrite would have replaced the file: the same inode shows nothing was written.
  EXPECT_EQ(inode_of(store_file()), inode);
}

TEST_F(FileStore, EmptyStoreIsAnEmptyMap) {
  ASSERT_TRUE(file_secret_store("alpha", "a").has_value());
  // A file of zero bytes counts as a map without entries, whereas a file of one byte is an error,
  // as the damaged stores below show. The key is left in place, so the later store to beta seals
  // under it.
  write_bytes(store_file(), {});
  EXPECT_EQ(file_secret_get("alpha").value(), std::nullopt);
  EXPECT_TRUE(file_secret_remove("alpha").has_value());
  ASSERT_TRUE(file_secret_store("beta", "b").has_value());
  EXPECT_EQ(open_with_independent_tool(dir()), std::string("{\"") + beta_hash + "\":\"b\"}");
}

// Every operation that reads the store fails with the same text, and a failed store or removal
// leaves the file as it was.
void expect_every_operation_fails(const fs::path& store, const std::string& text) {
  // Taken before the first operation, so the comparison at the end covers the store and the
  // removal together.
  auto before = read_bytes(store);
  auto got = file_secret_get("alpha");
  // A failed ASSERT leaves only this helper, not the test that called it; loops over cases
  // therefore go on to their next case.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), text);
  auto stored = file_secret_store("alpha", "new");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), text);
  auto removed = file_secret_remove("alpha");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), text);
  EXPECT_EQ(read_bytes(store), before);
}

// The cases fix the order of the checks: length first, then version, then decryption. Three bytes
// starting with 2 are reported as too short, not as version 2, and 29 bytes of 0xFF are long
// enough to be refused for their version.
TEST_F(FileStore, DamagedStoresFailWithTheirTextInOrder) {
  ASSERT_TRUE(file_secret_store("alpha", "a").has_value());
  auto good = read_bytes(store_file());
  struct Case {
    const char* what;
    Bytes content;
    std::string text;
  };
  // Only the version byte changes; the rest remains a properly sealed store, so the error can come
  // from nothing but the version check.
  Bytes version2 = good;
  version2[0] = 2;
  std::vector<Case> cases = {
      {"1 byte", Bytes{1}, "credential store blob too short"},
      {"13 bytes", Bytes(good.begin(), good.begin() + 13), "credential store blob too short"},
      {"28 bytes", Bytes(good.begin(), good.begin() + 28), "credential store blob too short"},
      {"short and version 2", Bytes{2, 0, 0}, "credential store blob too short"},
      {"version 2", version2, "unsupported credential store version 2"},
      {"version 255", Bytes(29, 0xFF), "unsupported credential store version 255"},
      {"29 bytes, no ciphertext", Bytes(good.begin(), good.begin() + 29),
       "failed to decrypt credential store (wrong key or corrupt file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(store_file(), c.content);
    expect_every_operation_fails(store_file(), c.text);
  }
}

TEST_F(FileStore, AnyChangedByteFromOffsetOneFailsDecryption) {
  ASSERT_TRUE(file_secret_store("alpha", "a").has_value());
  auto good = read_bytes(store_file());
  // Byte 0 is left out because changing it gives the version error instead. For this entry the
  // file has 101 bytes (29 and 72 of JSON), so offsets 1 to 100 cover nonce, ciphertext and tag,
  // and GCM must notice a single flipped bit in each.
  for (std::size_t offset = 1; offset < good.size(); ++offset) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    auto bad = good;
    bad[offset] ^= 0x01;
    write_bytes(store_file(), bad);
    expect_every_operation_fails(store_file(), "failed to decrypt credential store (wrong key or corrupt file)");
  }
}

TEST_F(FileStore, StoreSealedUnderAnotherKeyIsNeverOverwritten) {
  ASSERT_TRUE(file_secret_store("alpha", "a").has_value());
  fs::remove(key_file());
  // The next operation makes a new key; the old store no longer opens, and stays as it was.
  expect_every_operation_fails(store_file(), "failed to decrypt credential store (wrong key or corrupt file)");
  // The new key stays although each of the three operations failed.
  EXPECT_EQ(read_bytes(key_file()).size(), 32u);
}

TEST_F(FileStore, MasterKeyOfWrongLengthFails) {
  // The lengths sit on both sides of the valid 32, plus an empty file. An empty key file is an
  // error, unlike an empty store, and is not taken for a missing key that may be made anew.
  for (std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    fs::create_directories(dir());
    write_bytes(key_file(), Bytes(length, 7));
    auto got = file_secret_get("alpha");
    auto stored = file_secret_store("alpha", "a");
    auto removed = file_secret_remove("alpha");
    // Success is turned into "ok", so an operation that wrongly succeeds fails the comparison, and
    // error() is not called on a result that holds a value.
    for (const std::string& error : {got ? std::string("ok") : got.error(), stored ? std::string("ok") : stored.error(),
                                     removed ? std::string("ok") : removed.error()}) {
      EXPECT_EQ(error, "master key file has unexpected length");
    }
    // The bad key file must not be replaced or repaired: a new key could not open a store sealed
    // under the old one.
    EXPECT_EQ(read_bytes(key_file()).size(), length);
    EXPECT_FALSE(fs::exists(store_file()));
  }
}

// A FAT file system (mounted through FUSE, which needs no privilege) refuses hard links with
// EPERM, as a vfat home or some network homes do.
class FileStoreWithoutHardLinks : public CredentialFolder {
 protected:
  void SetUp() override {
    // Must come first: it makes the root folder that holds both the image and the mount point.
    CredentialFolder::SetUp();
    // The skip returns from SetUp, but TearDown still runs, which is why the mount is tracked in a
    // flag.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
    mount_ = root() / "fat";
    fs::create_directories(mount_);
    const std::string image = (root() / "fat.img").string();
    // The size is in blocks of 1024 bytes, so the image is 2 MiB. The mount is tried only if
    // formatting succeeded.
    std::string make = "mkfs.fat -C '" + image + "' 2048 >/dev/null && fusefat -o rw+ '" + image + "' '" +
                       mount_.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    mounted_ = true;
    ::setenv("QEL_CREDENTIALS_DIR", (mount_ / "credentials").c_str(), 1);
  }
  void TearDown() override {
    // Unmounting has to come before the base class deletes the root folder, or the deletion would
    // run into the live mount. EXPECT rather than ASSERT lets the base clean-up run even if
    // unmounting fails.
    if (mounted_) EXPECT_EQ(std::system(("fusermount -u '" + mount_.string() + "'").c_str()), 0);
    CredentialFolder::TearDown();
  }
  // Tests of this fixture use this path, because the inherited dir(), key_file() and store_file()
  // still name the folder outside the mount.
  fs::path fat_dir() const { return mount_ / "credentials"; }

 private:
  fs::path mount_;
  bool mounted_ = false;
};

TEST_F(FileStoreWithoutHardLinks, KeyIsCreatedExclusivelyAndNeverReplaced) {
  fs::create_directories(fat_dir());
  // Proves that this mount really refuses hard links; otherwise the test could pass without
  // touching the case it is meant for. The probe is deleted again because the folder's files are
  // counted below.
  write_bytes(fat_dir() / "probe", Bytes{1});
  ASSERT_NE(::link((fat_dir() / "probe").c_str(), (fat_dir() / "probe2").c_str()), 0) << "hard links work here";
  EXPECT_EQ(errno, EPERM);
  fs::remove(fat_dir() / "probe");

  ASSERT_TRUE(file_secret_store("alpha", "one").has_value());
  EXPECT_EQ(file_secret_get("alpha").value(), std::optional<std::string>("one"));
  auto key = read_bytes(fat_dir() / "master.key");
  EXPECT_EQ(key.size(), 32u);
  ASSERT_TRUE(file_secret_store("beta", "two").has_value());
  EXPECT_EQ(read_bytes(fat_dir() / "master.key"), key);
  // Only the key and the store: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fat_dir()), fs::directory_iterator()), 2);

  // A key that is already there is used, not replaced.
  fs::remove(fat_dir() / "store.enc");
  // The old store is gone by now, since it was sealed under the first key and would not open with
  // this one. The new key has the valid length and a fixed pattern, so any replacement would show.
  const Bytes theirs(32, 0x5a);
  write_bytes(fat_dir() / "master.key", theirs);
  ASSERT_TRUE(file_secret_store("gamma", "three").has_value());
  EXPECT_EQ(read_bytes(fat_dir() / "master.key"), theirs);
  EXPECT_EQ(file_secret_get("gamma").value(), std::optional<std::string>("three"));
}

TEST_F(FileStore, SystemErrorsCarryTheirPrefix) {
  // Paths that are the wrong kind of file give fixed system errors, even for root.
  fs::create_directories(root());
  // This plain file serves twice: as the parent of the folder it gives "Not a directory", and as
  // the folder itself "File exists".
  write_bytes(root() / "plain", Bytes{1});
  ::setenv("QEL_CREDENTIALS_DIR", (root() / "plain" / "credentials").c_str(), 1);
  EXPECT_EQ(file_secret_store("alpha", "a").error(), "create credentials dir: Not a directory (os error 20)");
  ::setenv("QEL_CREDENTIALS_DIR", (root() / "plain").c_str(), 1);
  EXPECT_EQ(file_secret_store("alpha", "a").error(), "create credentials dir: File exists (os error 17)");

  ::setenv("QEL_CREDENTIALS_DIR", dir().c_str(), 1);
  // A folder with the key file's name makes reading the key fail; the call also creates the
  // credential folder around it.
  fs::create_directories(key_file());
  EXPECT_EQ(file_secret_get("alpha").error(), "read master key: Is a directory (os error 21)");
  // The key is read before the store, so the obstacle must go before the second one can be
  // reached. The next lookup then makes a proper key and fails on the store.
  fs::remove(key_file());
  fs::create_directories(store_file());
  EXPECT_EQ(file_secret_get("alpha").error(), "read credential store: Is a directory (os error 21)");
}

TEST_F(FileStore, MapContentErrors) {
  fs::create_directories(dir());
  ASSERT_TRUE(file_secret_get("alpha").has_value());  // makes the key
  auto key = read_bytes(key_file());
  struct Case {
    std::string plaintext;
    std::string text;
  };
  // All of these are sealed under the folder's real key, so decryption succeeds and the error
  // comes from the content. The empty plaintext gives a file of 29 bytes that decrypts but is not
  // JSON, unlike an empty file. The two objects in a row show that text after the first value is
  // refused.
  std::vector<Case> cases = {
      {"[1,2]", "credential store root must be an object"},
      {"\"text\"", "credential store root must be an object"},
      {"{\"a\":", "parse credential store: "},
      {"{}\n{}", "parse credential store: "},
      {"", "parse credential store: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    write_bytes(store_file(), seal(key, c.plaintext));
    auto got = file_secret_get("alpha");
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, because the rest of a parse error depends on the input.
    EXPECT_EQ(got.error().substr(0, c.text.size()), c.text);
    if (c.text == "parse credential store: ") {
      // The reader's text ends with where it stopped.
      EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
      EXPECT_NE(got.error().find(" column "), std::string::npos) << got.error();
    }
  }
}

TEST_F(FileStore, ValuesThatAreNotTextAreNoSecretAndSurviveRewrites) {
  fs::create_directories(dir());
  ASSERT_TRUE(file_secret_get("alpha").has_value());
  auto key = read_bytes(key_file());
  // Alpha's entry holds a number, and "zz" is neither a digest nor a text value. Both must pass
  // through later rewrites unchanged, with "zz" sorted after the digests.
  const std::string other = R"({"zz":{"n":[1,true,null]},")" + std::string(alpha_hash) + R"(":42})";
  write_bytes(store_file(), seal(key, other));
  // A value of another type reads as no secret, not as an error.
  EXPECT_EQ(file_secret_get("alpha").value(), std::nullopt);
  ASSERT_TRUE(file_secret_store("beta", "b").has_value());
  EXPECT_EQ(open_with_independent_tool(dir()),
            std::string("{\"") + alpha_hash + "\":42,\"" + beta_hash + R"(":"b","zz":{"n":[1,true,null]}})");
  // Removing an entry whose value is not text removes it all the same.
  ASSERT_TRUE(file_secret_remove("alpha").has_value());
  EXPECT_EQ(open_with_independent_tool(dir()), std::string("{\"") + beta_hash + R"(":"b","zz":{"n":[1,true,null]}})");
}

// All accounts share one file, so each store has to read the map, add its entry and write it back.
// Two such runs overlapping without exclusion would drop an entry. The 80 stores also start
// without a folder or key, so the threads meet while those are being created.
TEST_F(FileStore, ConcurrentStoresForDifferentAccountsLoseNothing) {
  constexpr int threads = 8, per_thread = 10;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        auto account = "acct-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(file_secret_store(account, "v" + account).has_value());
      }
    });
  }
  // All writers must be done before reading back, so that an entry overwritten by a later store
  // shows up as missing.
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      auto account = "acct-" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(file_secret_get(account).value(), "v" + account);
    }
  }
}

// Puts back the three variables that decide the folder, since they belong to the whole process and
// would leak into later tests. A test that changes another variable must add it to the list in
// SetUp.
class CredentialsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QEL_CREDENTIALS_DIR", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // The value is copied because setenv may invalidate the pointer from getenv. An unset
      // variable is kept apart from an empty one, so each is restored as it was.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CredentialsDir, FollowsTheOverrideThenTheConfigFolder) {
  struct Case {
    const char* override_dir;  // nullptr: unset
    const char* config;
    const char* home;
    std::string expected;  // "!" + error text for a failure
  };
  // An override is taken as it is, even a relative one, but an empty one or one that is not UTF-8
  // counts as unset. The config and home folders must be absolute: "relative-cfg" is passed over
  // for the home folder, and "relative-home" leaves nothing to use, which is an error.
  const std::vector<Case> cases = {
      {"/srv/creds", "/cfg", "/home/u", "/srv/creds"},
      {"relative/creds", "/cfg", "/home/u", "relative/creds"},
      {"", "/cfg", "/home/u", "/cfg/qel/credentials"},
      {nullptr, "/cfg", "/home/u", "/cfg/qel/credentials"},
      {nullptr, "relative-cfg", "/home/u", "/home/u/.config/qel/credentials"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/qel/credentials"},
      {"\xFF\xFE", nullptr, "/home/u", "/home/u/.config/qel/credentials"},
      {nullptr, nullptr, nullptr, "!no user config directory"},
      {"", "", "relative-home", "!no user config directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Sets all three variables for each case, with nullptr removing one, so no value from the case
    // before remains.
    auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
    set("QEL_CREDENTIALS_DIR", c.override_dir);
    set("XDG_CONFIG_HOME", c.config);
    set("HOME", c.home);
    auto got = credentials_dir();
    if (c.expected[0] == '!') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->string(), c.expected);
    }
  }
}

// Checks the hash without any file, so a wrong digest shows here directly and not only as a wrong
// map in the tests above.
TEST(CredentialCodec, Sha256HexMatchesKnownDigests) {
  EXPECT_EQ(sha256_hex("alpha"), alpha_hash);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qel::credentials
