// The program's commands, gathered from every subsystem. One line per subsystem, kept sorted.
#include "clipboard/commands.hpp"
#include "credentials/commands.hpp"
#include "history/commands.hpp"
#include "lib/core_commands.hpp"
#include "lib/dispatcher.hpp"
#include "local/commands.hpp"
#include "proxy/commands.hpp"
#include "transfers/commands.hpp"
#include "usb/mod/commands.hpp"

namespace qel::lib {

const CommandTable& command_table() {
  // Built on the first call and shared by all later ones; C++ runs this initialization once even
  // when threads race to it. The adders fill one local table in the order written, and callers get
  // a const reference to the finished result.
  static const CommandTable table = [] {
    CommandTable t;
    add_core_commands(t);
    clipboard::add_clipboard_commands(t);
    credentials::add_credentials_commands(t);
    history::add_history_commands(t);
    local::add_local_commands(t);
    proxy::add_proxy_commands(t);
    transfers::add_transfers_commands(t);
    usb::add_usb_commands(t);
    return t;
  }();
  return table;
}

}  // namespace qel::lib
