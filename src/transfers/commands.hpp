#pragma once

#include "lib/dispatcher.hpp"

namespace qel::transfers {

// transfer_stage, transfer_size, transfer_read, transfer_append, transfer_digest,
// transfer_discard, transfer_list, transfer_place, local_places, local_list, local_walk and local_reveal.
void add_transfers_commands(lib::CommandTable& table);

}  // namespace qel::transfers
