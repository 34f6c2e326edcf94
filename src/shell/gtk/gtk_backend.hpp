#pragma once
// The shell's backend on GTK 3 with WebKitGTK 4.1.

#include "shell/backend.hpp"

namespace qel::shell::gtk {

struct Options {
  // Lets WebKitWebDriver drive the window (the program was started with "--automation").
  bool automation = false;
};

BackendFactory backend_factory(Options options);

}  // namespace qel::shell::gtk
