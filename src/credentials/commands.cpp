/*
 * Adapts the secret store to named commands: text arguments go in, the store's answer comes back
 * as JSON, and a store failure's text is passed on unchanged.
 */
#include "credentials/commands.hpp"

#include <boost/json/string.hpp>

#include "credentials/secret_store.hpp"

namespace qel::credentials {

namespace asio = boost::asio;
namespace json = boost::json;
using lib::CommandContext;
using lib::CommandResult;

void add_credentials_commands(lib::CommandTable& table) {
  lib::add_task_command(table, "secret_get", [](CommandContext& ctx) -> asio::awaitable<CommandResult> {
    QEL_CO_ARG(account, ctx.args.text("account"));
    auto secret = secret_lookup(account);
    if (!secret) co_return std::unexpected(secret.error());
    // An account without a secret is an answer and not a failure: the outer result is tested
    // first, then the empty optional inside it becomes JSON null.
    if (!*secret) co_return json::value(nullptr);
    co_return json::value(json::string(**secret));
  });

  lib::add_task_command(table, "secret_set", [](CommandContext& ctx) -> asio::awaitable<CommandResult> {
    QEL_CO_ARG(account, ctx.args.text("account"));
    QEL_CO_ARG(value, ctx.args.text("value"));
    auto where = secret_set(account, value);
    if (!where) co_return std::unexpected(where.error());
    co_return json::value(json::string(*where));
  });

  lib::add_task_command(table, "secret_delete", [](CommandContext& ctx) -> asio::awaitable<CommandResult> {
    QEL_CO_ARG(account, ctx.args.text("account"));
    auto deleted = secret_delete(account);
    if (!deleted) co_return std::unexpected(deleted.error());
    // A success has nothing to report, so null only tells the caller that no error occurred.
    co_return json::value(nullptr);
  });

  lib::add_task_command(table, "secret_storage_info", [](CommandContext&) -> asio::awaitable<CommandResult> {
    co_return json::value(secret_storage_info());
  });
}

}  // namespace qel::credentials
