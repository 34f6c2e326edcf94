#include "credentials/commands.hpp"
#include "lib/core_commands.hpp"
#include "lib/dispatcher.hpp"
#include "usb/mod/commands.hpp"

namespace qel::lib {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    add_core_commands(t);
    credentials::add_credentials_commands(t);
    usb::add_usb_commands(t);
    return t;
  }();
  return table;
}

}  // namespace qel::lib
