#include "transfers/commands.hpp"

#include <chrono>
#include <cstdint>

#include "runtime/runtime.hpp"
#include "transfers/digest.hpp"
#include "transfers/limits.hpp"
#include "transfers/local_folders.hpp"
#include "transfers/paths.hpp"
#include "transfers/place.hpp"
#include "transfers/reveal.hpp"
#include "transfers/staging.hpp"
#include "transfers/staging_folder.hpp"

namespace qel::transfers {

namespace {

namespace json = boost::json;
using lib::CommandContext;
using lib::CommandResult;
using Task = boost::asio::awaitable<CommandResult>;

// Passes an error text on, or the value as the command's JSON answer.
template <class T>
CommandResult answer(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return json::value(std::move(*r));
}

CommandResult answer_null(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return json::value(nullptr);
}

const std::string chunk_too_large(lib::bytes_argument_too_large);

// A transfer moves one chunk after another through fresh buffers on their way between the file
// and the page; kept freed memory spares each of them its page faults.
void keep_chunk_buffers() { runtime::keep_freed_buffers(2 * max_chunk); }

// Uploads: the chosen file is copied into the staging area once.
Task transfer_stage(CommandContext& ctx) {
  QEL_CO_ARG(id, ctx.args.text("id"));
  QEL_CO_ARG(source, ctx.args.text("source"));
  auto staged = transfer_path(ctx.app, id);
  if (!staged) co_return std::unexpected(staged.error());
  auto checked = require_absolute_path(source);
  if (!checked) co_return std::unexpected(checked.error());
  auto work = [staged = *staged, source = *checked] { return stage_file(staged, source); };
  co_return answer(co_await runtime::blocking(std::move(work)));
}

Task transfer_size(CommandContext& ctx) {
  QEL_CO_ARG(id, ctx.args.text("id"));
  auto staged = transfer_path(ctx.app, id);
  if (!staged) co_return std::unexpected(staged.error());
  co_return answer(staged_size(*staged));
}

Task transfer_read(CommandContext& ctx) {
  QEL_CO_ARG(id, ctx.args.text("id"));
  QEL_CO_ARG(offset, ctx.args.unsigned_int("offset"));
  QEL_CO_ARG(length, ctx.args.unsigned_int("length"));
  // Before the id: the answer buffer is allocated at `length`, so its bound comes first.
  if (length > max_chunk) co_return std::unexpected(chunk_too_large);
  keep_chunk_buffers();
  auto staged = transfer_path(ctx.app, id);
  if (!staged) co_return std::unexpected(staged.error());
  auto bytes = read_chunk(*staged, offset, length);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return lib::Answer(std::move(*bytes));
}

Task transfer_append(CommandContext& ctx) {
  QEL_CO_ARG(id, ctx.args.text("id"));
  QEL_CO_ARG(offset, ctx.args.unsigned_int("offset"));
  QEL_CO_ARG(data, ctx.args.bytes("data"));
  auto staged = transfer_path(ctx.app, id);
  if (!staged) co_return std::unexpected(staged.error());
  if (data.size() > max_chunk) co_return std::unexpected(chunk_too_large);
  keep_chunk_buffers();
  co_return answer_null(append_chunk(*staged, offset, data));
}

Task transfer_digest(CommandContext& ctx) {
  QEL_CO_ARG(id, ctx.args.text("id"));
  auto staged = transfer_path(ctx.app, id);
  if (!staged) co_return std::unexpected(staged.error());
  auto work = [staged = *staged] { return file_sha256_hex(staged); };
  co_return answer(co_await runtime::blocking(std::move(work)));
}

Task transfer_discard(CommandContext& ctx) {
  QEL_CO_ARG(id, ctx.args.text("id"));
  auto staged = transfer_path(ctx.app, id);
  if (!staged) co_return std::unexpected(staged.error());
  co_return answer_null(discard_staged(*staged));
}

// When this process started. Only files left from an earlier run are listed: a file staged since
// may belong to a transfer whose record is not stored yet, and start-up must not create the folder.
const std::int64_t process_started_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

// Every staged file's id left from an earlier run: what a transfer left behind without a record
// that names it can only be found this way, and the page discards it.
Task transfer_list(CommandContext& ctx) {
  auto data_dir = ctx.app.app_data_dir();
  if (!data_dir) co_return std::unexpected(data_dir.error());
  auto work = [folder = (*data_dir / "transfers").native()] { return list_staged(folder, process_started_ns); };
  co_return answer(co_await runtime::blocking(std::move(work)));
}

// Downloads: the complete, verified staged file goes into the folder the user chose.
Task transfer_place(CommandContext& ctx) {
  QEL_CO_ARG(id, ctx.args.text("id"));
  QEL_CO_ARG(dir, ctx.args.text("dir"));
  QEL_CO_ARG(name, ctx.args.text("name"));
  auto staged = transfer_path(ctx.app, id);
  if (!staged) co_return std::unexpected(staged.error());
  auto folder = require_absolute_path(dir);
  if (!folder) co_return std::unexpected(folder.error());
  auto work = [staged = *staged, folder = *folder, name = std::move(name)] { return place_file(staged, folder, name); };
  co_return answer(co_await runtime::blocking(std::move(work)));
}

Task local_list(CommandContext& ctx) {
  QEL_CO_ARG(path, ctx.args.text("path"));
  auto checked = require_absolute_path(path);
  if (!checked) co_return std::unexpected(checked.error());
  auto work = [path = *checked] { return list_folder(path); };
  co_return answer(co_await runtime::blocking(std::move(work)));
}

Task local_walk(CommandContext& ctx) {
  QEL_CO_ARG(path, ctx.args.text("path"));
  auto checked = require_absolute_path(path);
  if (!checked) co_return std::unexpected(checked.error());
  auto work = [path = *checked] { return walk_folder(path); };
  co_return answer(co_await runtime::blocking(std::move(work)));
}

}  // namespace

void add_transfers_commands(lib::CommandTable& table) {
  lib::add_task_command(table, "transfer_stage", transfer_stage);
  lib::add_task_command(table, "transfer_size", transfer_size);
  lib::add_task_command(table, "transfer_read", transfer_read);
  lib::add_task_command(table, "transfer_append", transfer_append);
  lib::add_task_command(table, "transfer_digest", transfer_digest);
  lib::add_task_command(table, "transfer_discard", transfer_discard);
  lib::add_task_command(table, "transfer_list", transfer_list);
  lib::add_task_command(table, "transfer_place", transfer_place);
  lib::add_task_command(table, "local_list", local_list);
  lib::add_task_command(table, "local_walk", local_walk);
  lib::add_main_command(table, "local_places", [](CommandContext&) { return answer(local_places()); });
  lib::add_main_command(table, "local_reveal", [](CommandContext& ctx) -> CommandResult {
    QEL_ARG(path, ctx.args.text("path"));
    auto checked = require_absolute_path(path);
    if (!checked) return std::unexpected(checked.error());
    return answer_null(reveal_in_file_manager(*checked));
  });
}

}  // namespace qel::transfers
