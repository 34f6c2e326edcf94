/*
 * The embedded user interface is checked against the build output on disk: each file is served
 * from the table, decompressed and compared with its original. Counts are compared as well, so the
 * table can hold neither too few nor too many entries. The remaining tests cover content types,
 * exact path lookup, damaged compressed data, and the built-in application context with its list
 * of allowed plugin commands.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/assets.hpp"
#include "lib/context.hpp"

namespace qel::lib {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings untouched, which a byte-for-byte comparison needs.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a script hash in the form a content security policy uses, single quotes included.
std::string hash_of(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The 32 digest bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero, so
  // 45 of the 64 bytes are used. The returned length leaves out that zero.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

TEST(Assets, EveryFileOfTheBuildOutputIsEmbeddedByteForByte) {
  const fs::path dist = QEL_UI_DIST;
  const AssetTable& table = embedded_assets();
  std::set<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
  std::size_t files = 0, scripts = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Generic form uses forward slashes on every platform, so index.html in the output folder
    // becomes /index.html.
    std::string path = "/" + fs::relative(e.path(), dist).generic_string();
    auto served = serve_asset(table, path);
    ASSERT_TRUE(served) << path;
    std::string original = read_file(e.path());
    EXPECT_EQ(served->body, original) << path;
    // Compression may make a very small file slightly larger, hence the allowance: a 10-byte file
    // may take up to 25 bytes. The lookup is known to succeed, because serving the same path was
    // asserted above.
    EXPECT_LT(table.find(path)->compressed.size(), original.size() + 16) << path;
    if (e.path().extension() == ".js") {
      ++scripts;
      EXPECT_TRUE(hashes.contains(hash_of(original))) << path;
    }
  }
  // The loop proves that every file is in the table; equal counts show that the table has nothing
  // beyond them. The script hashes below are counted the same way.
  EXPECT_EQ(files, table.assets.size());
  EXPECT_EQ(scripts, table.script_hashes.size());
  ASSERT_TRUE(serve_asset(table, "/index.html"));
}

TEST(Assets, ContentTypesFollowTheExtension) {
  const AssetTable& table = embedded_assets();
  for (const auto& a : table.assets) {
    std::string ext = fs::path(std::string(a.path)).extension().string();
    const std::map<std::string, std::string> types = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"}};
    // Extensions outside this map are passed over without a check.
    if (types.contains(ext)) {
      EXPECT_EQ(a.content_type, types.at(ext)) << a.path;
    }
  }
  EXPECT_EQ(serve_asset(table, "/index.html")->content_type, "text/html");
}

// Lookup is by the exact path: there is no default page for /, no case folding, no added or
// dropped slash, and no resolving of dot segments.
TEST(Assets, UnknownOrInexactPathsAreNotServed) {
  const AssetTable& table = embedded_assets();
  for (const char* p : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/../index.html", "/nope.js"}) {
    EXPECT_FALSE(serve_asset(table, p)) << p;
  }
}

TEST(Assets, DamagedStreamIsNotServed) {
  EXPECT_FALSE(brotli_decompress("not brotli at all", 100));
}

// These values are pinned on purpose, so a changed version, window size or key length has to be
// changed here too.
TEST(Context, IdentityWindowAndAccessList) {
  const Context& c = context();
  EXPECT_EQ(c.product_name, "Qel");
  EXPECT_EQ(c.version, "0.8.2");
  EXPECT_EQ(c.identifier, "com.plomvark.qel");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 1360);
  EXPECT_EQ(c.window.height, 860);
  EXPECT_EQ(c.window.min_width, 960);
  EXPECT_EQ(c.window.min_height, 620);
  EXPECT_TRUE(updater_configured(c));
  const auto& updater = c.plugins.at("updater").as_object();
  std::string endpoint(updater.at("endpoints").as_array().at(0).as_string());
  // Only the scheme and the end of the endpoint are fixed; the host may change without touching
  // this test.
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/qel/latest.json"));
  EXPECT_EQ(updater.at("pubkey").as_string().size(), 152u);
  for (const char* allowed : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                              "plugin:resources|close", "plugin:window|start_dragging",
                              "plugin:window|internal_toggle_maximize", "plugin:notification|forget_refusal", "plugin:process|restart",
                              "plugin:updater|check", "plugin:updater|download_and_install"}) {
    EXPECT_TRUE(plugin_command_allowed(c, allowed)) << allowed;
  }
  // Besides unlisted plugin commands, these include a missing plugin: prefix, a different letter
  // case and an application command, so a match has to be exact.
  for (const char* refused : {"plugin:process|exit", "plugin:shell|open", "process|restart", "plugin:process|Restart",
                              "plugin:fs|read_file", "secret_get"}) {
    EXPECT_FALSE(plugin_command_allowed(c, refused)) << refused;
  }
}

}  // namespace
}  // namespace qel::lib
