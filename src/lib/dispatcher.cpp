#include "lib/dispatcher.hpp"

#include <boost/json/serialize.hpp>
#include <deque>
#include <tuple>

#include "runtime/runtime.hpp"

namespace qel::lib {

Reply Reply::json(const boost::json::value& v) { return {Kind::json, boost::json::serialize(v)}; }

namespace {

Reply to_reply(CommandResult result) {
  if (!result) return Reply::error(std::move(result.error()));
  if (auto* bytes = std::get_if<Bytes>(&*result)) return Reply::bytes(*bytes);
  return Reply::json(std::get<boost::json::value>(*result));
}

// A coroutine with parameters, not a lambda with captures: the frame owns the call, so the
// payload outlives the reader that points into it.
boost::asio::awaitable<void> run_task(Call call, const Command* command) {
  CommandContext ctx{call.name, ArgReader(call.name, call.payload), *call.app, call.app};
  CommandResult result = co_await command->run_task(ctx);
  call.respond(to_reply(std::move(result)));
}

void run_main(const std::string& name, const Command& command, Call call) {
  CommandContext ctx{call.name, ArgReader(name, call.payload), *call.app, call.app};
  call.respond(to_reply(command.run_main(ctx)));
}

// Main-thread commands run one at a time, in the order they arrived. One that serves the main
// loop while it waits (reading the clipboard) would otherwise run later calls inside itself
// and answer them first; they wait behind it instead.
struct MainThreadQueue {
  bool running = false;
  std::deque<std::tuple<const std::string*, const Command*, Call>> waiting;
};
thread_local MainThreadQueue main_thread_queue;

}  // namespace

bool command_dispatcher(const CommandTable& table, Call call) {
  auto it = table.find(call.name);
  if (it == table.end()) return false;
  const Command& command = it->second;
  if (command.kind == Command::Kind::main_thread) {
    auto& queue = main_thread_queue;
    if (queue.running) {
      queue.waiting.emplace_back(&it->first, &command, std::move(call));
      return true;
    }
    queue.running = true;
    run_main(it->first, command, std::move(call));
    while (!queue.waiting.empty()) {
      auto [name, next, waiting_call] = std::move(queue.waiting.front());
      queue.waiting.pop_front();
      run_main(*name, *next, std::move(waiting_call));
    }
    queue.running = false;
    return true;
  }
  runtime::spawn(run_task(std::move(call), &command));
  return true;
}

void add_main_command(CommandTable& table, std::string name, std::function<CommandResult(CommandContext&)> run) {
  Command c{Command::Kind::main_thread, std::move(run), {}};
  table.emplace(std::move(name), std::move(c));
}

void add_task_command(CommandTable& table, std::string name,
                      std::function<boost::asio::awaitable<CommandResult>(CommandContext&)> run) {
  Command c{Command::Kind::task, {}, std::move(run)};
  table.emplace(std::move(name), std::move(c));
}

}  // namespace qel::lib
