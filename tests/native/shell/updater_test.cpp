// The updater's pieces: minisign signatures made by the real minisign tool, versions, the
// manifest, addresses, and the atomic replacement of the installed file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "shell/https_get.hpp"
#include "shell/minisign.hpp"
#include "shell/replace_file.hpp"
#include "shell/update_manifest.hpp"
#include "shell/version.hpp"

namespace qel::shell {
namespace {

namespace fs = std::filesystem;

// Tries the updater's building blocks one by one: signature checks, Base64, version order,
// manifest reading, address splitting and file replacement. Most tests walk a table of literal
// inputs, and the parsers hand back either a value or an error text, which the tests compare. The
// fixture runs the minisign command to make two key pairs and sign a scratch package, so its tests
// need that program on the path. Files are read and written in binary mode, so the bytes checked
// are the bytes that were signed.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. The stream closes on return, so a command started afterwards sees
// the whole text.
void write(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// The folder lives exactly as long as the object, and its destructor removes it with all its
// contents. Two random numbers in the name keep test runs going on at once out of each other's
// folder.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("qel-shell-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Returns the raw status of std::system, not an exit code, so callers compare it with 0 alone: the
// command ran and succeeded.
int sh(const std::string& command) { return std::system(command.c_str()); }

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so a missing tool is reported
    // once, by this message, and not as a string of later failures.
    ASSERT_EQ(sh("command -v minisign >/dev/null"), 0) << "minisign is missing (scripts/setup installs it)";
    for (auto name : {"a", "b"}) {
      // -W makes keys without a password, and the empty standard input means the tool cannot sit
      // waiting for an answer. This runs anew for each test, as each gets its own fixture and
      // folder.
      ASSERT_EQ(sh("minisign -G -W -q -p " + (dir.path / (std::string(name) + ".pub")).string() + " -s " +
                   (dir.path / (std::string(name) + ".key")).string() + " </dev/null >/dev/null"),
                0);
    }
    write(dir.path / "package", "the new program\n");
  }
  // Each call signs the same package and reuses the same output file, so only the returned text
  // survives a second call. The extra options select the signature form, such as -l for the legacy
  // one. The failure check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::string sign(const std::string& key, const std::string& extra = "") {
    auto sig = dir.path / "package.minisig";
    EXPECT_EQ(sh("minisign -S " + extra + " -s " + (dir.path / (key + ".key")).string() + " -m " +
                 (dir.path / "package").string() + " -x " + sig.string() + " -t 'qel 0.9.0' </dev/null >/dev/null"),
              0);
    return read(sig);
  }
  MinisignPublicKey key(const std::string& name) {
    auto k = parse_minisign_public_key(read(dir.path / (name + ".pub")));
    EXPECT_TRUE(k) << k.error();
    return *k;
  }
  TempDir dir;
};

TEST_F(Minisign, AcceptsOnlyTheRightKeyAndUntouchedData) {
  const std::string data = read(dir.path / "package");
  const std::string prehashed = sign("a");
  const std::string legacy = sign("a", "-l");
  // The legacy form signs the data itself, the other its hash. Were the two texts equal, the
  // legacy rows below would only repeat the prehashed ones.
  ASSERT_NE(prehashed, legacy);

  std::string bad_comment = prehashed;
  // Swaps nine characters for nine inside the trusted comment. The signature over the package
  // still matches, so only the second signature, which covers the trusted comment, can expose the
  // change.
  bad_comment.replace(bad_comment.find("qel 0.9.0"), 9, "qel 9.9.9");
  std::string bad_sig = prehashed;
  auto line2 = bad_sig.find('\n') + 1;
  // Position 20 of the Base64 line holds the upper bits of byte 15 (20 / 4 * 3). The first 10
  // bytes are the algorithm and key id, so the change falls within the signature proper. Choosing
  // between A and B guarantees a different character that is still valid Base64.
  bad_sig[line2 + 20] = bad_sig[line2 + 20] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string data;
    bool ok;
  } cases[] = {
      {"prehashed", "a", prehashed, data, true},
      {"legacy", "a", legacy, data, true},
      {"other data", "a", prehashed, data + "x", false},
      {"legacy, other data", "a", legacy, "", false},
      {"other key", "b", prehashed, data, false},
      {"trusted comment changed", "a", bad_comment, data, false},
      {"signature changed", "a", bad_sig, data, false},
      {"no signature", "a", "", data, false},
      {"not a signature", "a", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", data, false},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(key(c.key), c.signature, c.data);
    // The error text is read only when there is one, since error() must not be called on a result
    // that holds a value.
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error());
  }
}

TEST_F(Minisign, PublicKeyFileOrKeyLine) {
  auto file = read(dir.path / "a.pub");
  // Cuts off the comment line, leaving the bare key line as a user might paste it.
  auto line = file.substr(file.find('\n') + 1);
  auto k1 = parse_minisign_public_key(file);
  auto k2 = parse_minisign_public_key(line);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->key, k2->key);
  EXPECT_EQ(k1->key_id, k2->key_id);
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nnot base64!\n"));
  // Valid Base64, but it decodes to 3 bytes, far short of the 42 in a minisign public key.
  EXPECT_FALSE(parse_minisign_public_key("AAAA"));
}

TEST(Base64, DecodesWithPaddingAndRefusesJunk) {
  EXPECT_EQ(base64_decode("cWVs").value(), "qel");
  EXPECT_EQ(base64_decode("cWU=").value(), "qe");
  EXPECT_EQ(base64_decode("cQ==").value(), "q");
  for (auto bad : {"", "cWV", "c*Vs", "cW=s"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Versions, OrderBySemanticVersioning) {
  // Must stay strictly ascending, because only neighbours are compared. Numeric parts compare as
  // numbers (beta.2 before beta.11, 0.8.2 before 0.8.10), a number sorts before a word (alpha.1
  // before alpha.beta), and a pre-release comes before its release.
  const char* ascending[] = {"0.8.1", "0.8.2-alpha", "0.8.2-alpha.1", "0.8.2-alpha.beta", "0.8.2-beta.2",
                             "0.8.2-beta.11", "0.8.2-rc.1", "0.8.2", "0.8.10", "0.9.0", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]), b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // A leading v is accepted, and build metadata after the plus sign plays no part in equality.
  EXPECT_EQ(*parse_version("v1.2.3+build.5"), *parse_version("1.2.3"));
  for (auto bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(Manifest, PlatformEntryOrTopLevel) {
  const std::string sig = "untrusted comment: s\nAAAA\ntrusted comment: t\nAAAA\n";
  auto m = parse_update_manifest(
      R"({"version":"v0.9.0","notes":"Fixes","pub_date":"2025-01-31T10:00:00Z",
          "platforms":{"linux-x86_64":{"url":"https://h/qel","signature":"dW50cnVzdGVkIGNvbW1lbnQ6IHM="}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.9.0");
  EXPECT_EQ(m->notes.value(), "Fixes");
  EXPECT_EQ(m->url, "https://h/qel");
  // The entry above carries its signature in Base64 and gets it back decoded; the flat manifest
  // below gives it as plain text, which is accepted too.
  EXPECT_EQ(m->signature, "untrusted comment: s");
  auto flat = parse_update_manifest(R"({"version":"1.0.0","url":"https://h/q","signature":"untrusted comment: s"})");
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->notes);
  struct Case {
    const char* json;
    const char* error;
  } bad[] = {
      {"[]", "the update manifest is not a JSON object"},
      {"{", "the update manifest is not a JSON object"},
      {R"({"url":"https://h","signature":"x"})", "the update manifest has no valid `version`"},
      {R"({"version":"one","url":"https://h","signature":"x"})", "the update manifest has no valid `version`"},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h","signature":"x"}}})",
       "the update manifest has no package for linux-x86_64"},
      {R"({"version":"1.0.0","url":"https://h"})", "the update manifest has no package for linux-x86_64"},
      {R"({"version":"1.0.0","url":"https://h","signature":"*not*"})",
       "the update manifest's signature is not valid Base64"},
  };
  for (const auto& c : bad) {
    auto r = parse_update_manifest(c.json);
    ASSERT_FALSE(r) << c.json;
    // Error texts are compared whole, so rewording one in the parser means changing it here as
    // well.
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(Manifest, OffersOnlyANewerStableReleaseWithAPackageForThisPlatform) {
  const std::string package = R"("platforms":{"linux-x86_64":{"url":"https://h/qel","signature":"untrusted comment: s"}})";
  const std::string elsewhere = R"("platforms":{"windows-x86_64":{"url":"https://h/qel.exe","signature":"untrusted comment: s"}})";
  // A successful answer has three outcomes: an update, nothing at all, or no update plus a reason
  // in skipped. The reason is given only when the manifest's version is newer than the running one
  // but cannot be offered.
  struct Case {
    std::string json;
    bool offered;
    std::string skipped;
  } cases[] = {
      {R"({"version":"0.9.0",)" + package + "}", true, ""},
      {R"({"version":"0.8.2",)" + package + "}", false, ""},
      {R"({"version":"0.8.1",)" + package + "}", false, ""},
      // Not newer: whatever the manifest lists for other platforms, this build is up to date.
      {R"({"version":"0.8.2",)" + elsewhere + "}", false, ""},
      {R"({"version":"0.8.2","url":"https://h"})", false, ""},
      // Not newer: a package this build would never fetch is not read, bad signature and all.
      {R"({"version":"0.8.2","platforms":{"linux-x86_64":{"url":"https://h/qel","signature":"*not*"}}})", false, ""},
      {R"({"version":"0.8.1","url":"https://h","signature":"*not*"})", false, ""},
      {R"({"version":"0.9.0",)" + elsewhere + "}", false,
       "the update manifest has no package for linux-x86_64 (it offers 0.9.0)"},
      {R"({"version":"0.9.0-beta.1",)" + package + "}", false,
       "the update manifest's 0.9.0-beta.1 is a pre-release; only stable releases are offered"},
      {R"({"version":"1.0.0-rc.1",)" + elsewhere + "}", false,
       "the update manifest's 1.0.0-rc.1 is a pre-release; only stable releases are offered"},
      // A pre-release is not read past its version either: its package is never fetched.
      {R"({"version":"0.9.0-beta.2","platforms":{"linux-x86_64":{"url":"https://h/qel","signature":"*not*"}}})", false,
       "the update manifest's 0.9.0-beta.2 is a pre-release; only stable releases are offered"},
      {R"({"version":"0.9.0-beta.2","url":"https://h","signature":"*not*"})", false,
       "the update manifest's 0.9.0-beta.2 is a pre-release; only stable releases are offered"},
  };
  for (const auto& c : cases) {
    // The running version is 0.8.2 for every row, so 0.8.2 and 0.8.1 count as not newer.
    auto offer = offered_update(c.json, "0.8.2");
    ASSERT_TRUE(offer) << c.json << ": " << offer.error();
    EXPECT_EQ(offer->update.has_value(), c.offered) << c.json;
    EXPECT_EQ(offer->skipped, c.skipped) << c.json;
    if (offer->update) {
      EXPECT_EQ(offer->update->url, "https://h/qel");
    }
  }
  // These are errors, not skipped releases. The last has the same bad signature that is ignored at
  // 0.8.2 above, but 0.9.0 is newer and stable, so its package is read and the fault surfaces.
  for (auto [json, error] : {std::pair{"{", "the update manifest is not a JSON object"},
                             std::pair{R"({"version":"soon"})", "the update manifest has no valid `version`"},
                             std::pair{R"({"version":"0.9.0","url":"https://h","signature":"*not*"})",
                                       "the update manifest's signature is not valid Base64"}}) {
    auto offer = offered_update(json, "0.8.2");
    ASSERT_FALSE(offer) << json;
    EXPECT_EQ(offer.error(), error);
  }
}

// The port falls back to 443 and the target to a single slash. The query stays in the target while
// the fragment is dropped, and an IPv6 host loses its brackets.
TEST(HttpsUrl, Parts) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
  } good[] = {
      {"https://updates.example.com/qel/latest.json", "updates.example.com", "443", "/qel/latest.json"},
      {"https://127.0.0.1:8443/qel/latest.json?x=1#f", "127.0.0.1", "8443", "/qel/latest.json?x=1"},
      {"https://h", "h", "443", "/"},
      {"https://[::1]:9/p", "::1", "9", "/p"},
  };
  for (const auto& c : good) {
    auto u = parse_https_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
  // Refused in turn: two other schemes, an empty host, user information, an empty port and a port
  // that is not a number.
  for (auto bad : {"http://h/x", "ftp://h", "https://", "https://user@h/", "https://h:/x", "https://h:x1/"})
    EXPECT_FALSE(parse_https_url(bad)) << bad;
}

TEST(ReplaceFile, SwapsContentKeepsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir.path / "qel";
  write(target, "old");
  // An unusual mode that a newly created file would not get by default, so finding it afterwards
  // shows it was carried over from the old file.
  ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
  // A process that still has the old file open keeps reading the old content.
  std::ifstream held(target, std::ios::binary);
  ASSERT_TRUE(replace_file_atomically(target, std::string(3 << 20, 'n')));
  EXPECT_EQ(fs::file_size(target), 3u << 20);
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0751));
  std::string old;
  held >> old;
  EXPECT_EQ(old, "old");
  // The target is the only entry allowed; a temporary file left beside it would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  auto missing_dir = dir.path / "gone" / "qel";
  auto r = replace_file_atomically(missing_dir, "x");
  ASSERT_FALSE(r);
  // Error 2 is ENOENT: the parent folder does not exist, and the replacement reports that instead
  // of creating it.
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace qel::shell
