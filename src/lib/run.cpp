#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>

namespace qel::lib {

void run() {
  std::fputs("error while running qel: this build has no desktop shell yet\n", stderr);
  std::exit(1);
}

}  // namespace qel::lib
