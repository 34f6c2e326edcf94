#pragma once
// Bytes from the page to the commands without turning them into text. The message channel
// carries JSON-like values only, so a 4 MiB argument would travel as a 15 MB array of numbers
// that the page takes seconds to build and write. Instead, a call with a bytes argument is held
// and answered on the message channel with a one-time ticket; the page then POSTs the bytes to
// the program's own scheme under that ticket, in one piece, and gets the call's answer as the
// response. (Answers go the other way as Base64 on the message channel: WebKit streams a scheme
// response to the page in small pieces, which measured slower than decoding Base64 natively.)
// With the web process's module beside the program, bytes take shared memory instead and this
// road is not used; it serves a program without the module.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lib/args.hpp"
#include "lib/dispatcher.hpp"

namespace qel::shell {

// The path under the program's origin that the page fetches, followed by the ticket.
inline constexpr std::string_view byte_road_path = "/__qel/bytes/";

// A call whose bytes argument (named `bytes_key`) follows in the POST of its ticket.
struct HeldCall {
  std::string name;
  lib::Payload payload;
  std::string bytes_key;
};

// The calls whose tickets were handed out and whose bytes have not come yet. Thread-safe.
class ByteRoad {
 public:
  // The call's ticket.
  std::string hold(HeldCall call);
  // The call of a ticket, which is then gone: every ticket works once.
  std::optional<HeldCall> take(std::string_view ticket);
  // A new page never sends the old page's bytes.
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, HeldCall, std::less<>> calls_;
};

}  // namespace qel::shell
