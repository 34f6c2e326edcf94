#pragma once
#include "lib/dispatcher.hpp"

namespace qel::credentials {

// `secret_get`, `secret_set`, `secret_delete` and `secret_storage_info`: tasks on the run time
// that do their keyring call or file access inside the task.
void add_credentials_commands(lib::CommandTable& table);

}  // namespace qel::credentials
