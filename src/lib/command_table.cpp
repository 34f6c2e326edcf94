#include "lib/core_commands.hpp"
#include "lib/dispatcher.hpp"
#include "transfers/commands.hpp"

namespace qel::lib {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    add_core_commands(t);
    transfers::add_transfers_commands(t);
    return t;
  }();
  return table;
}

}  // namespace qel::lib
