#pragma once
#include "lib/dispatcher.hpp"

namespace qel::proxy {
// `system_proxy`.
void add_proxy_commands(lib::CommandTable& table);
}  // namespace qel::proxy
