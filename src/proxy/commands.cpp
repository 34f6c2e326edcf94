#include "proxy/commands.hpp"

#include "proxy/system_proxy.hpp"
#include "runtime/runtime.hpp"

namespace qel::proxy {

void add_proxy_commands(lib::CommandTable& table) {
  // The desktop settings may be read from disk or over D-Bus: blocking work.
  lib::add_task_command(table, "system_proxy", [](lib::CommandContext&) -> boost::asio::awaitable<lib::CommandResult> {
    auto result = co_await runtime::blocking([] { return to_json(detect_system_proxy()); });
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return lib::Answer(std::move(*result));
  });
}

}  // namespace qel::proxy
