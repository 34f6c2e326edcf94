#pragma once
// The single entry of the program's own commands: selects a command by its exact name, pulls its
// arguments, runs it where its kind requires and answers the call exactly once.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "lib/app_handle.hpp"
#include "lib/args.hpp"

namespace qel::lib {

// One answer to the page: a JSON text, raw bytes, or an error text.
struct Reply {
  enum class Kind { json, bytes, error };
  Kind kind;
  std::string body;

  static Reply json(const boost::json::value& v);
  static Reply bytes(const Bytes& b) { return {Kind::bytes, std::string(b.begin(), b.end())}; }
  static Reply error(std::string text) { return {Kind::error, std::move(text)}; }
};

// Called exactly once per call, from any thread; the shell carries it back to the page.
using Responder = std::function<void(Reply)>;

// A command's result: a JSON value or raw bytes, or its error text.
using Answer = std::variant<boost::json::value, Bytes>;
using CommandResult = std::expected<Answer, std::string>;

struct CommandContext {
  std::string name;
  ArgReader args;
  AppHandle& app;
  // The same handle, for work that outlives the command (a USB share's session task).
  std::shared_ptr<AppHandle> app_owner = nullptr;
};

// Main-thread commands run inside the dispatcher; task commands run on the run time's workers.
struct Command {
  enum class Kind { main_thread, task };
  Kind kind;
  std::function<CommandResult(CommandContext&)> run_main;
  std::function<boost::asio::awaitable<CommandResult>(CommandContext&)> run_task;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

struct Call {
  std::string name;
  Payload payload;
  std::shared_ptr<AppHandle> app;
  Responder respond;
};

// Answers whether the name is one of ours. Unknown names are left to the shell, which rejects
// them with "Command <name> not found".
bool command_dispatcher(const CommandTable& table, Call call);

// The program's command table, built once from every subsystem.
const CommandTable& command_table();

// Registration helpers for subsystems.
void add_main_command(CommandTable& table, std::string name, std::function<CommandResult(CommandContext&)> run);
void add_task_command(CommandTable& table, std::string name,
                      std::function<boost::asio::awaitable<CommandResult>(CommandContext&)> run);

}  // namespace qel::lib

// Unwraps an argument or ends the command with its argument error.
#define QEL_ARG(var, expr)                                   \
  auto var##_arg_ = (expr);                                  \
  if (!var##_arg_) return std::unexpected(var##_arg_.error()); \
  auto var = std::move(*var##_arg_)

#define QEL_CO_ARG(var, expr)                                   \
  auto var##_arg_ = (expr);                                     \
  if (!var##_arg_) co_return std::unexpected(var##_arg_.error()); \
  auto var = std::move(*var##_arg_)
