#include "shell/updater_plugin.hpp"

namespace qel::shell {

namespace {
class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  bool handle(Shell&, PluginCall&) override { return false; }
};
}  // namespace

std::expected<std::unique_ptr<Plugin>, std::string> make_updater_plugin(const lib::Context&) {
  return std::make_unique<UpdaterPlugin>();
}

}  // namespace qel::shell
