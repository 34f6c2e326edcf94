#pragma once
// The script the shell runs at the start of each of its own pages, before the page's scripts:
// it defines `window.__QEL__` and carries the per-process key that every call must present.

#include <optional>
#include <string>
#include <string_view>

namespace qel::shell {

// The program's own origin; every page of the program is served from it.
inline constexpr std::string_view scheme_name = "qel";
inline constexpr std::string_view app_origin = "qel://localhost";
// The name of the message handler that carries calls to the shell, and of the script world
// that alone holds it.
inline constexpr std::string_view message_handler_name = "qel";
inline constexpr std::string_view bridge_world_name = "qel-bridge";
// The web process's module of the bridge, when it is there, gives the bridge's world this
// function and sends calls to the window as user messages of this name; bytes go both ways as
// sealed memory files instead of text.
inline constexpr std::string_view page_bytes_function = "__qelPageBytes";
inline constexpr std::string_view page_call_message = "qel.call";

// 32 random bytes as hexadecimal text, new for every process.
std::string make_call_key();

// `facts_json` (a JSON object's text) becomes `window.__QEL__.startup`: what the program knew when
// the page was requested, so that the page's first render needs no call to learn it.
std::string bootstrap_script(std::string_view key, std::string_view facts_json = "{}");

// A call as the bootstrap posts it: one string holding the key (64 characters), the command name
// as a JSON string, the name of the argument whose bytes follow on the byte road as a JSON string
// (empty: none) and the arguments' JSON text. Nothing when the text has not that form. A half of
// a surrogate pair without its partner, in the name or the bytes argument's name, is read as U+FFFD.
struct CallMessage {
  std::string key;
  std::string name;
  std::string args;
  std::string bytes_key;
};
std::optional<CallMessage> parse_call_message(std::string_view text);

}  // namespace qel::shell
