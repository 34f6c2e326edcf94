/*
 * Resolves the data folder first, so a failure there leaves nothing registered. The updater comes
 * last; if it fails, its error is returned with both state objects already in place.
 */
#include "lib/setup.hpp"

#include <memory>

#include "history/history_store.hpp"
#include "usb/mod/shares.hpp"

namespace qel::lib {

std::expected<void, std::string> setup_app(SetupHost& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  app.state().manage(std::make_shared<history::HistoryStore>(*dir / "history.sqlite"));
  app.state().manage(std::make_shared<usb::Shares>());
  if (updater_configured(app.context())) {
    if (auto r = app.register_updater_plugin(); !r) return r;
  }
  return {};
}

}  // namespace qel::lib
