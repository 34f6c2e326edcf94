/*
 * Two helpers around plugin calls: one takes a command name apart, the other turns a command's
 * result into exactly one reply, be it error, bytes or JSON.
 */
#include "shell/plugin.hpp"

namespace qel::shell {

// Both parts must be non-empty, and only the first bar separates: "plugin:a|b|c" gives "a" and
// "b|c". The results are views into `name`, so the caller must keep that text alive.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return std::pair{name.substr(0, bar), name.substr(bar + 1)};
}

void answer(const lib::Responder& respond, const lib::CommandResult& result) {
  if (!result) return respond(lib::Reply::error(result.error()));
  if (auto* bytes = std::get_if<lib::Bytes>(&*result)) return respond(lib::Reply::bytes(*bytes));
  respond(lib::Reply::json(std::get<boost::json::value>(*result)));
}

}  // namespace qel::shell
