// Stores "account-<i>" = "value-<i>" into the credential folder of $QEL_CREDENTIALS_DIR for i
// from the first argument up to (not including) the second, and after each store prints i on
// its own line: the parent knows which stores have certainly completed when it kills us.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "credentials/credential_file.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  long first = std::strtol(argv[1], nullptr, 10);
  long end = std::strtol(argv[2], nullptr, 10);
  for (long i = first; i < end; ++i) {
    auto n = std::to_string(i);
    auto stored = qel::credentials::file_secret_store("account-" + n, "value-" + n);
    if (!stored) {
      std::fprintf(stderr, "store %ld: %s\n", i, stored.error().c_str());
      return 1;
    }
    std::printf("%ld\n", i);
    std::fflush(stdout);
  }
  return 0;
}
