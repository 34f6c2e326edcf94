#pragma once
#include "lib/dispatcher.hpp"

namespace qel::local {
// The twelve local daemon commands: `local_status`, `local_install`, `local_setup`,
// `local_service`, `local_logs`, `local_latest`, `local_control`, `local_invite`, `local_link`,
// `local_workdir`, `local_open_settings`, `local_reveal_qeld`.
void add_local_commands(lib::CommandTable& table);
}  // namespace qel::local
