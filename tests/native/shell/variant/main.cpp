// The program as end-to-end tests run it: the real shell, start-up and command table, plus a few
// test commands (raw-byte answers, a large bytes argument, events emitted from a worker thread)
// and updater settings that point at the test's own update server. Never installed.

#include <boost/json/array.hpp>
#include <cstdlib>

#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run.hpp"

namespace {

using namespace qel;

void add_test_commands(lib::CommandTable& table) {
  lib::add_task_command(table, "test_bytes", [](lib::CommandContext& ctx) -> boost::asio::awaitable<lib::CommandResult> {
    QEL_CO_ARG(length, ctx.args.unsigned_int("length"));
    lib::Bytes out(length);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xff);
    co_return lib::Answer(std::move(out));
  });
  lib::add_task_command(table, "test_bytes_sum", [](lib::CommandContext& ctx) -> boost::asio::awaitable<lib::CommandResult> {
    QEL_CO_ARG(data, ctx.args.bytes("data"));
    std::uint64_t sum = 0;
    for (auto b : data) sum += b;
    boost::json::object r;
    r["length"] = data.size();
    r["sum"] = sum;
    co_return boost::json::value(std::move(r));
  });
  // Emits from a worker thread of the run time, the way the USB share tasks do.
  lib::add_task_command(table, "test_emit", [](lib::CommandContext& ctx) -> boost::asio::awaitable<lib::CommandResult> {
    QEL_CO_ARG(event, ctx.args.text("event"));
    QEL_CO_ARG(payload, ctx.args.record<boost::json::value>(
                            "payload", [](const boost::json::value& v) -> std::expected<boost::json::value, std::string> {
                              return v;
                            }));
    ctx.app.emit(event, payload);
    co_return boost::json::value(nullptr);
  });
}

lib::Context test_context() {
  lib::Context c = lib::context();
  if (std::getenv("QEL_TEST_NO_UPDATER")) {
    c.plugins.erase("updater");
    return c;
  }
  auto& updater = c.plugins["updater"].as_object();
  if (const char* e = std::getenv("QEL_TEST_UPDATE_ENDPOINT")) updater["endpoints"] = boost::json::array{e};
  if (const char* k = std::getenv("QEL_TEST_UPDATE_PUBKEY")) updater["pubkey"] = k;
  return c;
}

}  // namespace

int main() {
  static const lib::Context context = test_context();
  static const lib::CommandTable table = [] {
    lib::CommandTable t = lib::command_table();
    add_test_commands(t);
    return t;
  }();
  lib::run_with(context, table);
}
