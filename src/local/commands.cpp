#include "local/commands.hpp"

#include "local/local_daemon.hpp"
#include "runtime/runtime.hpp"

namespace qel::local {

namespace {

using boost::asio::awaitable;
using lib::CommandContext;
using lib::CommandResult;

// Every command of the family does its work on the blocking pool, so that a slow daemon
// operation never holds a worker; arguments have been pulled before this.
template <class F>
awaitable<CommandResult> on_pool(F work) {
  auto result = co_await runtime::blocking(std::move(work));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return lib::Answer(std::move(*result));
}

}  // namespace

void add_local_commands(lib::CommandTable& table) {
  lib::add_task_command(table, "local_status", [](CommandContext&) -> awaitable<CommandResult> {
    co_return co_await on_pool([] { return Work(local_status()); });
  });
  // Would report its progress as "local-install" events through the app handle; with nothing
  // to install, none is sent.
  lib::add_task_command(table, "local_install", [](CommandContext&) -> awaitable<CommandResult> {
    co_return co_await on_pool(unsupported);
  });
  lib::add_task_command(table, "local_setup", [](CommandContext& ctx) -> awaitable<CommandResult> {
    QEL_CO_ARG(workdir, ctx.args.text("workdir"));
    (void)workdir;
    co_return co_await on_pool(unsupported);
  });
  lib::add_task_command(table, "local_service", [](CommandContext& ctx) -> awaitable<CommandResult> {
    QEL_CO_ARG(action, ctx.args.text("action"));
    QEL_CO_ARG(login, ctx.args.boolean("login"));
    (void)action;
    (void)login;
    co_return co_await on_pool(unsupported);
  });
  lib::add_task_command(table, "local_logs", [](CommandContext& ctx) -> awaitable<CommandResult> {
    QEL_CO_ARG(lines, ctx.args.unsigned_int("lines"));
    (void)lines;
    co_return co_await on_pool(unsupported);
  });
  lib::add_task_command(table, "local_latest", [](CommandContext&) -> awaitable<CommandResult> {
    co_return co_await on_pool(unsupported);
  });
  lib::add_task_command(table, "local_control", [](CommandContext& ctx) -> awaitable<CommandResult> {
    QEL_CO_ARG(method, ctx.args.text("method"));
    QEL_CO_ARG(path, ctx.args.text("path"));
    (void)method;
    (void)path;
    co_return co_await on_pool(unsupported);
  });
  lib::add_task_command(table, "local_invite", [](CommandContext&) -> awaitable<CommandResult> {
    co_return co_await on_pool(unsupported);
  });
  lib::add_task_command(table, "local_link", [](CommandContext&) -> awaitable<CommandResult> {
    co_return co_await on_pool(unsupported);
  });
  lib::add_task_command(table, "local_workdir", [](CommandContext& ctx) -> awaitable<CommandResult> {
    QEL_CO_ARG(set, ctx.args.optional_text("set"));
    (void)set;
    co_return co_await on_pool(unsupported);
  });
  lib::add_task_command(table, "local_open_settings", [](CommandContext& ctx) -> awaitable<CommandResult> {
    QEL_CO_ARG(url, ctx.args.text("url"));
    if (auto ok = check_settings_address(url); !ok) co_return std::unexpected(std::move(ok.error()));
    // A named closure: g++ 12 destroys a capturing temporary in a co_await expression twice.
    auto work = [url = std::move(url)] { return open_settings(url); };
    co_return co_await on_pool(std::move(work));
  });
  lib::add_task_command(table, "local_reveal_qeld", [](CommandContext&) -> awaitable<CommandResult> {
    co_return co_await on_pool(reveal_qeld);
  });
}

}  // namespace qel::local
