/*
 * Compares the application's command table with two fixed lists, one for commands run on the main
 * thread and one for those run as tasks. Adding, renaming or moving a command between the two
 * modes needs a matching change here.
 */
#include <gtest/gtest.h>

#include <set>

#include "lib/dispatcher.hpp"

namespace qel::lib {
namespace {

// The page relies on exactly these names, and on the six short ones answering on the main thread.
TEST(CommandTable, OffersEveryCommandWithItsRunMode) {
  const std::set<std::string> main_thread = {"updater_configured", "usb_stop",     "usb_shares",
                                             "local_places",       "local_reveal", "clipboard_read_text"};
  const std::set<std::string> tasks = {
      "secret_get",       "secret_set",        "secret_delete",  "secret_storage_info",  "usb_devices",
      "usb_share",        "transfer_stage",    "transfer_size",  "transfer_read",        "transfer_append",
      "transfer_digest",  "transfer_discard",  "transfer_list",  "transfer_place",       "local_list",
      "local_walk",       "history_size",      "history_clear",  "history_prune",        "history_remove",
      "history_save",     "history_list",      "history_load",   "local_status",         "local_install",
      "local_service",    "local_setup",       "local_workdir",  "local_control",        "local_logs",
      "local_latest",     "local_link",        "local_invite",   "local_reveal_qeld",    "local_open_settings",
      "system_proxy",
  };
  // Checks the lists themselves first: 6 and 36 names. A name repeated within one list would
  // collapse in its set and make the sum fall short.
  ASSERT_EQ(main_thread.size() + tasks.size(), 42u);
  const CommandTable& table = command_table();
  EXPECT_EQ(table.size(), 42u);
  // The loop looks only from the table to the lists. A listed command that is missing from the
  // table shows through the count: with 42 entries, another name would have to take its place, and
  // that one fails here.
  for (const auto& [name, command] : table) {
    bool main = command.kind == Command::Kind::main_thread;
    EXPECT_TRUE(main ? main_thread.contains(name) : tasks.contains(name)) << name << (main ? " (main)" : " (task)");
  }
}

}  // namespace
}  // namespace qel::lib
