/*
 * Puts the offline history on the command surface: each handler reads any arguments it has, calls
 * one operation on the shared HistoryStore and turns the answer into JSON or an error text.
 * Arguments are read before the store is used, so a handler does not hold the store lock while
 * parsing them. Operations with nothing to report answer through null_or_error; size, list and
 * load build their own value. add_history_commands ties the handlers to their command names.
 */
#include "history/commands.hpp"

#include <boost/json/array.hpp>

#include "history/operations.hpp"
#include "history/records.hpp"

namespace qel::history {

namespace json = boost::json;
using lib::CommandContext;
using lib::CommandResult;
using Task = boost::asio::awaitable<CommandResult>;

namespace {

// The database work runs right here on the worker, under the store lock: SQLite calls are short
// and the lock already serialises them, so a hop to the blocking pool would only add latency.
HistoryStore& store_of(CommandContext& ctx) { return ctx.app.state().get<HistoryStore>(); }

// Success without a value becomes JSON null, so a caller tells success from failure by the error
// alone.
CommandResult null_or_error(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return json::value(nullptr);
}

Task history_size_command(CommandContext& ctx) {
  auto total = history_size(store_of(ctx));
  if (!total) co_return std::unexpected(total.error());
  co_return json::value(*total);
}

Task history_clear_command(CommandContext& ctx) { co_return null_or_error(history_clear(store_of(ctx))); }

// `ids` names the conversations to keep, not those to delete: an empty list removes every
// conversation of the machine.
Task history_prune_command(CommandContext& ctx) {
  QEL_CO_ARG(machine, ctx.args.text("machine"));
  QEL_CO_ARG(ids, ctx.args.text_list("ids"));
  co_return null_or_error(history_prune(store_of(ctx), machine, ids));
}

Task history_remove_command(CommandContext& ctx) {
  QEL_CO_ARG(machine, ctx.args.text("machine"));
  // Without an id the delete covers all conversations of the machine, not none.
  QEL_CO_ARG(id, ctx.args.optional_text("id"));
  co_return null_or_error(history_delete(store_of(ctx), machine, id));
}

Task history_save_command(CommandContext& ctx) {
  QEL_CO_ARG(machine, ctx.args.text("machine"));
  QEL_CO_ARG(conversation, ctx.args.record<Conversation>("conversation", read_conversation));
  QEL_CO_ARG(turns, ctx.args.record<std::vector<Turn>>("turns", read_turns));
  QEL_CO_ARG(replace, ctx.args.boolean("replace"));
  QEL_CO_ARG(keep, ctx.args.text_list("keep"));
  co_return null_or_error(history_save(store_of(ctx), machine, conversation, turns, replace, keep));
}

Task history_list_command(CommandContext& ctx) {
  QEL_CO_ARG(machine, ctx.args.text("machine"));
  auto sessions = history_list(store_of(ctx), machine);
  if (!sessions) co_return std::unexpected(sessions.error());
  json::array out;
  out.reserve(sessions->size());
  // Each session goes out as a JSON string holding the stored text; it is not parsed into an
  // object here.
  for (auto& s : *sessions) out.emplace_back(std::move(s));
  co_return json::value(std::move(out));
}

Task history_load_command(CommandContext& ctx) {
  QEL_CO_ARG(machine, ctx.args.text("machine"));
  QEL_CO_ARG(id, ctx.args.text("id"));
  QEL_CO_ARG(before, ctx.args.optional_signed("before"));
  QEL_CO_ARG(limit, ctx.args.signed_int("limit"));
  auto page = history_load(store_of(ctx), machine, id, before, limit);
  if (!page) co_return std::unexpected(page.error());
  // Two layers: the outer one carries a failure, the inner one is empty when the conversation is
  // not saved, which is answered with null instead of an error.
  if (!*page) co_return json::value(nullptr);
  co_return to_json(**page);
}

}  // namespace

void add_history_commands(lib::CommandTable& table) {
  lib::add_task_command(table, "history_size", history_size_command);
  lib::add_task_command(table, "history_clear", history_clear_command);
  lib::add_task_command(table, "history_prune", history_prune_command);
  lib::add_task_command(table, "history_remove", history_remove_command);
  lib::add_task_command(table, "history_save", history_save_command);
  lib::add_task_command(table, "history_list", history_list_command);
  lib::add_task_command(table, "history_load", history_load_command);
}

}  // namespace qel::history
