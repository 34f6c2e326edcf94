#pragma once
// Shared by the credential suites: a private credential folder per test, whole-file helpers,
// and a sealer of arbitrary plaintexts (for files the store itself would never write).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace qel::credentials::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Seals `plaintext` the way the file format describes, straight through EVP, so that tests can
// build stores with contents of their choosing.
inline Bytes seal(const Bytes& key, const std::string& plaintext, std::uint8_t version = 1) {
  Bytes nonce(12);
  std::random_device rd;
  for (auto& b : nonce) b = static_cast<std::uint8_t>(rd());
  Bytes out{version};
  out.insert(out.end(), nonce.begin(), nonce.end());
  Bytes ct(plaintext.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, ct.data(), &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + n, &m);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + n + m);
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

// A fresh temporary folder; QEL_CREDENTIALS_DIR points at `dir()` (not yet created) inside it.
class CredentialFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("qel-cred-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    dir_ = root_ / "nested" / "credentials";
    ::setenv("QEL_CREDENTIALS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QEL_CREDENTIALS_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const fs::path& dir() const { return dir_; }
  fs::path key_file() const { return dir_ / "master.key"; }
  fs::path store_file() const { return dir_ / "store.enc"; }

 private:
  fs::path root_;
  fs::path dir_;
};

}  // namespace qel::credentials::test
