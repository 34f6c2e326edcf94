#pragma once
// What the shell needs of a window system and web view. The GTK backend implements it; another
// platform is another implementation of these few operations.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/context.hpp"
#include "lib/dispatcher.hpp"

namespace qel::shell {

// A call from a page, as the backend received it; `respond` may be called from any thread.
// Calls that come through the web process's module reach the commands in the order the page made
// them, a call with bytes holding back the later ones until its bytes are read. Without the
// module, a call with bytes goes on only when the POST of its ticket brings them, and calls the
// page made meanwhile go on before it. Answers come as the commands end.
struct PageCall {
  std::string key;     // the per-process key the call carries
  std::string origin;  // origin of the page that sent it ("qel://localhost")
  std::string name;
  std::string args;    // the argument record as JSON text
  lib::Responder respond;
  // The argument whose bytes follow on the byte road (empty: none), and the other way to answer:
  // with a ticket of the byte road (either this or `respond` is called, once).
  std::string bytes_key = {};
  std::function<void(std::string ticket)> respond_ticket = {};
  // The bytes argument when it came with the call itself (the web process's module).
  std::optional<lib::Bytes> bytes = {};
  // The bytes argument was more than any command takes, and was left unread.
  bool bytes_oversized = false;
};

// A POST of the byte road: its ticket, how to read its body, and how to answer it (from any
// thread). `read_body` reads at most `limit` bytes, on the main thread while the POST is being
// handed over; a body that is never asked for is never read.
struct ByteFetch {
  std::string ticket;
  std::function<lib::Bytes(std::size_t limit)> read_body;
  lib::Responder respond;
};

// A response of the program's URI scheme.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The shell's side, called by the backend on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual void on_page_call(PageCall call) = 0;
  // Why a call is refused, or nothing; asked before its bytes are read, so that no page but the
  // program's own gets them read. (Bytes beyond `lib::max_bytes_argument` that come with the call
  // are not read at all, and the call goes on with `bytes_oversized`; of those that come by the
  // byte road, one past the limit is read to tell them too many, and the rest is not.)
  virtual std::optional<std::string> refusal(const PageCall& call) const = 0;
  virtual SchemeResponse on_scheme_request(std::string_view path) = 0;
  virtual void on_byte_fetch(ByteFetch fetch) = 0;
  // A new document starts in the main frame: everything the old page registered is gone.
  virtual void on_page_replaced() = 0;
  // The script that starts each of the program's pages, with the facts of this moment.
  virtual std::string bootstrap_script() const = 0;
  virtual const lib::Context& context() const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the event loop on this thread; `ready` runs once when the loop runs, before any page
  // call is delivered. Answers the loop's exit code, or the cause when `ready` failed (its
  // window is then closed and the loop ended).
  virtual std::expected<int, std::string> run(std::function<std::expected<void, std::string>()> ready) = 0;
  virtual std::expected<void, std::string> create_window(const lib::WindowConfig& config) = 0;
  // Ends the loop with `code`; from the main thread.
  virtual void quit(int code) = 0;
  // Runs `work` on the main thread; callable from any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs script in the main window's page; main thread only.
  virtual void evaluate_script(const std::string& script) = 0;
  virtual std::expected<void, std::string> start_dragging() = 0;
  virtual std::expected<void, std::string> toggle_maximize() = 0;
  // Forgets the user's kept refusal of desktop notifications: the page is asked about again the
  // next time the program starts. Main thread only; `done` learns, once the forgetting is kept
  // (or not), how it ended.
  virtual void forget_notification_refusal(std::function<void(std::expected<void, std::string>)> done) {
    done(std::unexpected(std::string("desktop notifications are not offered here")));
  }
};

// Creates the backend; an error says why the event loop cannot exist (no display, ...).
using BackendFactory = std::function<std::expected<std::unique_ptr<Backend>, std::string>(BackendHost&)>;

}  // namespace qel::shell
