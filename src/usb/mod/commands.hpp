#pragma once
// The usb_* commands: list the devices that can be lent, start a share, stop one, list the
// running shares.

#include "lib/dispatcher.hpp"

namespace qel::usb {

void add_usb_commands(lib::CommandTable& table);

}  // namespace qel::usb
