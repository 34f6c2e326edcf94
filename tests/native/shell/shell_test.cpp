// The shell's channel logic with a stand-in backend: the call key and origin, the access list,
// unknown names, events from other threads, the asset scheme.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "lib/context.hpp"
#include "platform/private_files.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/bootstrap.hpp"
#include "shell/events.hpp"
#include "shell/process.hpp"
#include "shell/shell.hpp"

namespace qel::shell {
namespace {

// Runs posted work when the test says so, on the test's thread, like a main loop would.
class FakeBackend final : public Backend {
 public:
  // There is no loop here: ready runs at once and run returns. Work posted meanwhile stays in the
  // queue until the test calls drain. A failure of ready becomes the result of run, which is how a
  // failed setup reaches the caller.
  std::expected<int, std::string> run(std::function<std::expected<void, std::string>()> ready) override {
    auto r = ready();
    if (!r) return std::unexpected(r.error());
    return 0;
  }
  std::expected<void, std::string> create_window(const lib::WindowConfig& c) override {
    windows.push_back(c.label);
    if (steps) steps->push_back("window " + c.label);
    return {};
  }
  void quit(int code) override { quit_code = code; }
  // Emissions arrive here from other threads, so the queue is touched only under the mutex.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(work));
  }
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  std::expected<void, std::string> start_dragging() override { return {}; }
  std::expected<void, std::string> toggle_maximize() override { return {}; }

  // Each piece of work is taken out under the lock but run after the lock is released, because
  // work that posts again would otherwise lock the same mutex twice. Work added while draining is
  // also run before this returns.
  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }
  std::size_t queued() {
    std::lock_guard lock(mutex);
    return queue.size();
  }

  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  std::vector<std::string> scripts;
  std::vector<std::string> windows;
  std::vector<std::string>* steps = nullptr;  // when set, window creation is logged here too
  std::optional<int> quit_code;
};

// A whole shell built around FakeBackend, with a small handler for the program's commands. The
// handler keeps a pointer to this object, so a Harness must stay where it was constructed.
struct Harness {
  FakeBackend* backend = nullptr;
  std::shared_ptr<Shell> shell;
  std::vector<std::string> handled;  // names that reached the program's handler
  std::string key;

  explicit Harness(const lib::Context& ctx = lib::context()) {
    Builder b;
    b.invoke_handler([this](lib::Call call) {
      // The name is recorded before anything is decided about it, so handled also lists names that
      // the handler then turns down.
      handled.push_back(call.name);
      if (call.name == "sum") {
        // Answers the length and the sum of its bytes argument `data`, and its `tag`.
        lib::ArgReader args(call.name, call.payload);
        auto data = args.bytes("data");
        // The comma answers the call and then returns true: a call answered with an error still
        // counts as handled.
        if (!data) return call.respond(lib::Reply::error(data.error())), true;
        unsigned sum = 0;
        for (auto b : *data) sum += b;
        boost::json::object r{{"length", data->size()}, {"sum", sum}, {"tag", args.text("tag").value_or("")}};
        call.respond(lib::Reply::json(r));
        return true;
      }
      // Returning false without responding leaves the answer to the shell, which reports the
      // command as not found.
      if (call.name != "known") return false;
      call.respond(lib::Reply::json(boost::json::value("ok")));
      return true;
    });
    auto built = b.build(ctx, [this](BackendHost&) -> std::expected<std::unique_ptr<Backend>, std::string> {
      auto f = std::make_unique<FakeBackend>();
      // The raw pointer is taken before ownership moves to the shell, and is good only as long as
      // the shell keeps the backend alive.
      backend = f.get();
      return f;
    });
    EXPECT_TRUE(built.has_value());
    shell = *built;
    const auto& s = shell->bootstrap_script();
    // The searched text is 11 characters long, so at points to the first character of the key,
    // which runs to the next quote. The tests thus use the very key the page is given.
    auto at = s.find("var key = \"") + 11;
    key = s.substr(at, s.find('"', at) - at);
  }

  // The defaults make a call that is accepted, so a test names only what it changes. An empty
  // with_key is sent as an empty key; only nullopt means the harness's own. The reply is written
  // to a local variable, so the answer has to come before on_page_call returns.
  lib::Reply call(std::string name, std::string args = "{}", std::string origin = std::string(app_origin),
                  std::optional<std::string> with_key = std::nullopt) {
    std::optional<lib::Reply> reply;
    shell->on_page_call(
        PageCall{with_key.value_or(key), std::move(origin), std::move(name), std::move(args),
                 [&reply](lib::Reply r) { reply = std::move(r); }});
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(lib::Reply::error("no answer"));
  }
};

// A call with a bytes argument: its ticket, or the answer that came instead of one.
struct Held {
  std::optional<std::string> ticket;
  std::optional<lib::Reply> reply;
};

// Sends a call that names a bytes argument but brings no bytes. The shell either issues a ticket,
// to be used later with send_bytes or send_body, or answers straight away, and the test looks at
// which of the two was filled in.
Held hold(Harness& h, std::string name, std::string args, std::string key) {
  Held held;
  PageCall call{std::move(key), std::string(app_origin), std::move(name), std::move(args),
                [&held](lib::Reply r) { held.reply = std::move(r); }};
  // Naming the argument while leaving bytes unset is what makes the call wait.
  call.bytes_key = "data";
  call.respond_ticket = [&held](std::string t) { held.ticket = std::move(t); };
  h.shell->on_page_call(std::move(call));
  return held;
}

// Delivers the bytes for a ticket. The body is handed over through a function, so the shell can
// turn a ticket down without reading anything, and body_read tells whether it did read. The body
// is moved out, so it can be read only once.
lib::Reply send_bytes(Harness& h, std::string ticket, lib::Bytes body, bool* body_read = nullptr) {
  std::optional<lib::Reply> reply;
  auto read_body = [&body, body_read](std::size_t limit) {
    if (body_read) *body_read = true;
    // The reader stops at the limit the shell asks for, as a reader of a longer stream would.
    if (body.size() > limit) body.resize(limit);
    return std::move(body);
  };
  h.shell->on_byte_fetch(ByteFetch{std::move(ticket), read_body, [&reply](lib::Reply r) { reply = std::move(r); }});
  EXPECT_TRUE(reply.has_value());
  return reply.value_or(lib::Reply::error("no answer"));
}

// A POST whose body is `size` zero bytes; `read` says how many of them were read.
lib::Reply send_body(Harness& h, std::string ticket, std::size_t size, std::size_t* read) {
  std::optional<lib::Reply> reply;
  // Only as many bytes as the limit allows are ever allocated, so a case can announce a large body
  // at little cost while read reports how far the shell wanted to go.
  auto read_body = [size, read](std::size_t limit) {
    *read = std::min(size, limit);
    return lib::Bytes(*read);
  };
  h.shell->on_byte_fetch(ByteFetch{std::move(ticket), read_body, [&reply](lib::Reply r) { reply = std::move(r); }});
  EXPECT_TRUE(reply.has_value());
  return reply.value_or(lib::Reply::error("no answer"));
}

TEST(ByteRoad, ACallWithBytesRunsWhenTheyArriveAndItsTicketWorksOnce) {
  Harness h;
  // The arguments leave out data; the shell has to add it from the bytes that come later under the
  // ticket.
  auto held = hold(h, "sum", R"({"tag":"t1"})", h.key);
  ASSERT_TRUE(held.ticket.has_value());
  EXPECT_FALSE(held.reply.has_value());
  EXPECT_EQ(held.ticket->size(), 64u);
  EXPECT_TRUE(h.handled.empty()) << "nothing runs before the bytes are there";

  lib::Bytes data(4 * 1024 * 1024);
  unsigned sum = 0;
  // The value is cut to a byte before it is added, so the sum is over what is stored: for i = 20,
  // 260 becomes 4. Four MiB of bytes add up to at most 1069547520, which an unsigned of 32 bits
  // holds.
  for (std::size_t i = 0; i < data.size(); ++i) sum += data[i] = static_cast<std::uint8_t>(i * 13);
  auto r = send_bytes(h, *held.ticket, data);
  EXPECT_EQ(r.kind, lib::Reply::Kind::json);
  // The tag came with the call and the bytes with the ticket, so this answer shows that both were
  // joined into one call.
  EXPECT_EQ(boost::json::parse(r.body), (boost::json::value{{"length", data.size()}, {"sum", sum}, {"tag", "t1"}}));

  bool read = false;
  // The first delivery used the ticket up, so the same ticket now names no waiting call, and the
  // body must be left unread.
  auto again = send_bytes(h, *held.ticket, {1, 2, 3}, &read);
  EXPECT_EQ(again.kind, lib::Reply::Kind::error);
  EXPECT_EQ(again.body, "no call waits for these bytes");
  EXPECT_FALSE(read) << "the body of a ticket that no call holds is read";
  EXPECT_EQ(h.handled, std::vector<std::string>{"sum"});
}

TEST(ByteRoad, RefusedCallsGetNoTicketAndANewPageDropsTheOldTickets) {
  Harness h;
  // This key has the right length but the wrong content, so it is the comparison that refuses it
  // and not the size.
  auto refused = hold(h, "sum", "{}", std::string(64, '0'));
  EXPECT_FALSE(refused.ticket.has_value());
  ASSERT_TRUE(refused.reply.has_value());
  EXPECT_EQ(refused.reply->kind, lib::Reply::Kind::error);

  // The key is right but the arguments are no complete JSON. The call fails before a ticket is
  // issued, not when the bytes arrive.
  auto malformed = hold(h, "sum", "{", h.key);
  EXPECT_FALSE(malformed.ticket.has_value());

  auto held = hold(h, "sum", "{}", h.key);
  ASSERT_TRUE(held.ticket.has_value());
  // Two equal calls wait at the same time and must be told apart, so each gets a ticket of its
  // own.
  EXPECT_NE(*held.ticket, *hold(h, "sum", "{}", h.key).ticket);
  h.shell->on_page_replaced();
  bool read = false;
  EXPECT_EQ(send_bytes(h, *held.ticket, {1}, &read).body, "no call waits for these bytes");
  // An empty ticket must not match any call either. Both deliveries share the read flag, so it
  // stays false only if neither body was read.
  EXPECT_EQ(send_bytes(h, "", {1}, &read).kind, lib::Reply::Kind::error);
  EXPECT_FALSE(read) << "the body of a ticket that no call holds is read";
  EXPECT_TRUE(h.handled.empty());
}

// No respond_ticket is given here, because the bytes are already in the call and it needs no
// second step.
TEST(ByteRoad, ACallThatBringsItsBytesRunsAtOnceOnlyWithTheKey) {
  Harness h;
  std::optional<lib::Reply> reply;
  auto call = [&](std::string key) {
    // Clearing the earlier reply keeps it from passing for an answer to a call that got none.
    reply.reset();
    PageCall c{std::move(key), std::string(app_origin), "sum", R"({"tag":"t2"})", [&reply](lib::Reply r) { reply = std::move(r); }};
    c.bytes_key = "data";
    c.bytes = lib::Bytes{1, 2, 250};
    h.shell->on_page_call(std::move(c));
  };
  call(h.key);
  ASSERT_TRUE(reply.has_value());
  // 1 + 2 + 250 = 253, so the bytes arrived whole.
  EXPECT_EQ(boost::json::parse(reply->body), (boost::json::value{{"length", 3}, {"sum", 253}, {"tag", "t2"}}));
  call(std::string(64, '0'));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "call refused: it does not come from the program's own page");
  // One entry for two calls: the call with the wrong key was refused before the handler, although
  // its bytes were at hand.
  EXPECT_EQ(h.handled, std::vector<std::string>{"sum"});
}

// Two keys made one after the other must differ. The key is also limited to lower-case hexadecimal
// digits, so it needs no escaping where it stands in the script or in a call message.
TEST(CallKey, IsRandomHexPerProcess) {
  auto a = make_call_key(), b = make_call_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PageCalls, TheCallMessageIsReadExactly) {
  const std::string key(64, 'a');
  struct Case {
    std::string text;
    std::optional<CallMessage> expected;
  };
  // A message is the 64 characters of the key, the name as a JSON string, the bytes argument's
  // name as a JSON string (empty when there is none), and the rest as the arguments' text, which
  // may be empty. In the zero character case the length 19 is 18 letters plus the zero; without it
  // the expected string would end before the zero.
  const Case cases[] = {
      {key + R"("secret_get"""{"account":"a.token"})", CallMessage{key, "secret_get", R"({"account":"a.token"})", ""}},
      // The argument named second travels as bytes; the arguments' text is what remains.
      {key + R"("transfer_append""data"{"id":"t1"})", CallMessage{key, "transfer_append", R"({"id":"t1"})", "data"}},
      // Zero characters are the name's own, escaped as JSON writes them; the engine's final one is not.
      {key + R"("updater_configured\u0000"""{})" + std::string(1, '\0'),
       CallMessage{key, std::string("updater_configured\0", 19), "{}", ""}},
      {key + R"("a\"b\\"""{})", CallMessage{key, "a\"b\\", "{}", ""}},
      // Half of a surrogate pair, in either name, is read as U+FFFD.
      {key + R"("transfer_append\udbff""da\udc00ta"{})",
       CallMessage{key, "transfer_append\xEF\xBF\xBD", "{}", "da\xEF\xBF\xBDta"}},
      {key + R"("x""")", CallMessage{key, "x", "", ""}},
      // A message without the bytes name is not of this form.
      {key + R"("x"{})", std::nullopt},
      {key + R"("unterminated{})", std::nullopt},
      {key + "x\"y\"\"\"{}", std::nullopt},
      {key.substr(0, 10) + R"("x"""{})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_call_message(c.text);
    // Both sides must agree on whether there is a message before either is opened; rejected texts
    // have no fields to compare.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->key, c.expected->key);
    EXPECT_EQ(got->name, c.expected->name);
    EXPECT_EQ(got->args, c.expected->args);
    EXPECT_EQ(got->bytes_key, c.expected->bytes_key);
  }
}

// A page's string may hold half of a surrogate pair, which no UTF-8 text can; the bridge's JSON
// writes it as an escape. The call is still read, as the window reads it, and answered as a name
// that no command has (each half read as U+FFFD); the key and the origin still decide first.
TEST(PageCalls, ANameHoldingHalfASurrogatePairIsAnUnknownNameNotARefusedCall) {
  Harness h;
  const std::string own(app_origin);
  const std::string not_own = "call refused: it does not come from the program's own page";
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string key;
    std::string name_json;
    std::string origin;
    lib::Reply::Kind kind;
    std::string body;
  } cases[] = {
      {h.key, R"("known\ud800")", own, lib::Reply::Kind::error, "Command known" + fffd + " not found"},
      {h.key, R"("\udc00known")", own, lib::Reply::Kind::error, "Command " + fffd + "known not found"},
      {h.key, R"("kn\uD83Down")", own, lib::Reply::Kind::error, "Command kn" + fffd + "own not found"},
      // A pair in the wrong order is two halves; one in the right order is its character.
      {h.key, R"("kn\ude00\ud83down")", own, lib::Reply::Kind::error, "Command kn" + fffd + fffd + "own not found"},
      {h.key, R"("kn\ud83d\ude00own")", own, lib::Reply::Kind::error, "Command kn\xF0\x9F\x98\x80own not found"},
      {h.key, R"("known\ud800\u0000")", own, lib::Reply::Kind::error,
       "Command known" + fffd + std::string(1, '\0') + " not found"},
      // An escaped backslash begins no escape.
      {h.key, R"("kn\\ud800own")", own, lib::Reply::Kind::error, "Command kn\\ud800own not found"},
      {h.key, R"("plugin:app|version\udfff")", own, lib::Reply::Kind::error,
       "Command plugin:app|version" + fffd + " not allowed by ACL"},
      {h.key, R"("known")", own, lib::Reply::Kind::json, "\"ok\""},
      {h.key, R"("unknown")", own, lib::Reply::Kind::error, "Command unknown not found"},
      // Without the key, or from another page, such a name is refused as any other call is.
      {std::string(64, '0'), R"("known\ud800")", own, lib::Reply::Kind::error, not_own},
      {"", R"("known\ud800")", own, lib::Reply::Kind::error, not_own},
      {h.key, R"("known\ud800")", "https://example.org", lib::Reply::Kind::error, not_own},
      {h.key, R"("known")", "https://example.org", lib::Reply::Kind::error, not_own},
  };
  for (const auto& c : cases) {
    const std::string text = c.key + c.name_json + R"(""{})";
    // As the window reads a page's message: one of another form carries no key.
    PageCall call;
    // With an empty key the text is far shorter than 64 characters and is not read as a message.
    // The call then goes on with its default empty key, and the shell refuses it.
    if (auto message = parse_call_message(text)) {
      call.key = message->key;
      call.name = message->name;
      call.args = message->args;
    }
    call.origin = c.origin;
    std::optional<lib::Reply> reply;
    call.respond = [&reply](lib::Reply r) { reply = std::move(r); };
    // The count is compared only for refused calls, since an unknown name properly reaches the
    // handler before it is reported as not found.
    const auto reached = h.handled.size();
    h.shell->on_page_call(std::move(call));
    ASSERT_TRUE(reply.has_value()) << text;
    EXPECT_EQ(reply->kind, c.kind) << text;
    EXPECT_EQ(reply->body, c.body) << text;
    if (c.body == not_own) EXPECT_EQ(h.handled.size(), reached) << text << ": a refused call reached the program";
  }
}

TEST(PageCalls, OnlyTheOwnPageWithTheKeyReachesTheProgram) {
  Harness h;
  EXPECT_EQ(h.key.size(), 64u);
  // The accepted call comes first, so the refusals below cannot be put down to a harness whose key
  // never worked.
  auto ok = h.call("known");
  EXPECT_EQ(ok.kind, lib::Reply::Kind::json);
  EXPECT_EQ(ok.body, "\"ok\"");

  // Each case spoils either the key or the origin and keeps the other right, so each check is
  // shown to refuse by itself. One origin has a host that merely begins with localhost.
  struct Case {
    std::string origin;
    std::string key;
  } refused[] = {
      {std::string(app_origin), std::string(64, '0')},
      {std::string(app_origin), ""},
      {"https://example.org", h.key},
      {"qel://localhost.example.org", h.key},
      {"", h.key},
  };
  for (const auto& c : refused) {
    auto r = h.call("known", "{}", c.origin, c.key);
    EXPECT_EQ(r.kind, lib::Reply::Kind::error) << c.origin;
    // Plugin commands do not pass through the program's handler, so handled could not reveal one
    // that slipped by; its reply is checked instead.
    auto r2 = h.call("plugin:app|version", "{}", c.origin, c.key);
    EXPECT_EQ(r2.kind, lib::Reply::Kind::error) << c.origin;
  }
  EXPECT_EQ(h.handled, std::vector<std::string>{"known"});
}

TEST(PageCalls, ACallIsRefusedBeforeItsBytesAreReadForItsKeyOrOrigin) {
  Harness h;
  const std::string own(app_origin);
  const std::string not_own = "call refused: it does not come from the program's own page";
  struct Case {
    std::string key;
    std::string origin;
    std::optional<std::string> refusal;
  } cases[] = {
      {h.key, own, std::nullopt},
      {std::string(64, '0'), own, not_own},
      {h.key, "https://example.org", not_own},
      {h.key, "", not_own},
  };
  for (const auto& c : cases) {
    // Only refusal is asked and the call is never sent on, so the empty respond is enough. An
    // empty result means the call may proceed, and asking must not run anything, even for the
    // accepted case.
    PageCall call{c.key, c.origin, "transfer_append", "{}", [](lib::Reply) {}};
    EXPECT_EQ(h.shell->refusal(call), c.refusal) << c.key << " " << c.origin;
  }
  EXPECT_TRUE(h.handled.empty());
}

// More bytes than any command takes are never read; the command learns of them as one byte too
// many and answers in the order of its own checks, on either road.
TEST(PageCalls, BytesBeyondWhatACommandTakesReachItUnreadAsOneByteTooMany) {
  Harness h;
  const auto too_many = static_cast<std::int64_t>(lib::max_bytes_argument + 1);
  std::optional<lib::Reply> reply;
  PageCall c{h.key, std::string(app_origin), "sum", R"({"tag":"module"})", [&reply](lib::Reply r) { reply = std::move(r); }};
  c.bytes_key = "data";
  // The flag stands in for bytes that were never read. The handler then sees the length of the
  // limit plus one with a sum of 0, so a command's own length check can refuse it.
  c.bytes_oversized = true;
  h.shell->on_page_call(std::move(c));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(boost::json::parse(reply->body), (boost::json::value{{"length", too_many}, {"sum", 0}, {"tag", "module"}}));

  struct Case {
    std::size_t body;
    std::int64_t length;
  } cases[] = {{0, 0}, {lib::max_bytes_argument, static_cast<std::int64_t>(lib::max_bytes_argument)},
               {lib::max_bytes_argument + 1, too_many}, {std::size_t{64} << 20, too_many}};
  // The sizes are nothing, exactly the limit, one more, and 64 MiB. The last two must look the
  // same to the command, while a body exactly at the limit keeps its true length.
  for (const auto& bc : cases) {
    auto held = hold(h, "sum", R"({"tag":"road"})", h.key);
    ASSERT_TRUE(held.ticket.has_value());
    std::size_t read = 0;
    auto r = send_body(h, *held.ticket, bc.body, &read);
    // One byte past the limit has to be read: stopping at the limit itself would make a body that
    // is too long look like one that just fits.
    EXPECT_LE(read, lib::max_bytes_argument + 1) << bc.body << ": read past what a command takes";
    ASSERT_EQ(r.kind, lib::Reply::Kind::json) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("length"), boost::json::value(bc.length)) << bc.body;
  }
}

// The order of the checks shows in the wording: a plugin name without a grant is "not allowed by
// ACL", while a granted one that nobody registered, or a plain name the handler turns down, is
// "not found".
TEST(PageCalls, UnknownNamesAndTheAccessList) {
  Harness h;
  struct Case {
    std::string name;
    lib::Reply::Kind kind;
    std::string body;
  } cases[] = {
      {"unknown", lib::Reply::Kind::error, "Command unknown not found"},
      {"Known", lib::Reply::Kind::error, "Command Known not found"},
      {"plugin:process|exit", lib::Reply::Kind::error, "Command plugin:process|exit not allowed by ACL"},
      {"plugin:shell|open", lib::Reply::Kind::error, "Command plugin:shell|open not allowed by ACL"},
      {"plugin:app", lib::Reply::Kind::error, "Command plugin:app not allowed by ACL"},
      {"plugin:|version", lib::Reply::Kind::error, "Command plugin:|version not allowed by ACL"},
      // Granted, but the process plugin was not registered in this harness.
      {"plugin:process|restart", lib::Reply::Kind::error, "Command plugin:process|restart not found"},
      {"plugin:app|version", lib::Reply::Kind::json, "\"0.8.2\""},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.name);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // Plugin commands never reach the program's handler.
  EXPECT_EQ(h.handled, (std::vector<std::string>{"unknown", "Known"}));
}

TEST(Events, EmissionsFromAnyThreadReachListenersOnTheMainThread) {
  Harness h;
  // The reply's body is the listener's id as JSON text, so it can be pasted into the expected
  // script and into the unlisten call below.
  auto id = h.call("plugin:event|listen", R"({"event":"usb-share","target":{"kind":"Any"},"handler":7})");
  ASSERT_EQ(id.kind, lib::Reply::Kind::json);
  h.call("plugin:event|listen", R"({"event":"other","target":{"kind":"Any"},"handler":8})");

  // The join makes sure the emission is over before anything is checked, so the queue length below
  // does not depend on timing.
  std::thread([&] { h.shell->emit("usb-share", boost::json::parse(R"({"state":"connected"})")); }).join();
  // Nothing touches the page until the main loop runs the delivery.
  EXPECT_TRUE(h.backend->scripts.empty());
  EXPECT_EQ(h.backend->queued(), 1u);
  h.backend->drain();
  ASSERT_EQ(h.backend->scripts.size(), 1u);
  const auto& s = h.backend->scripts[0];
  EXPECT_NE(s.find("c(7,{event:\"usb-share\",id:" + id.body + ",payload:p})"), std::string::npos) << s;
  // Handler 8 listens to another event and must not be called by this one.
  EXPECT_EQ(s.find("c(8,"), std::string::npos) << s;
  EXPECT_NE(s.find(R"({"state":"connected"})"), std::string::npos) << s;

  EXPECT_EQ(h.call("plugin:event|unlisten", R"({"event":"usb-share","eventId":)" + id.body + "}").body, "null");
  // With its listener gone the event must not produce another script; the count of 1 is the
  // delivery from before.
  h.shell->emit("usb-share", nullptr);
  h.backend->drain();
  EXPECT_EQ(h.backend->scripts.size(), 1u);
}

TEST(Events, ReplacingThePageDropsItsListeners) {
  Harness h;
  h.call("plugin:event|listen", R"({"event":"e","target":{"kind":"Any"},"handler":1})");
  EXPECT_EQ(h.shell->events().size(), 1u);
  // The replaced page's handler numbers mean nothing to the next page, so the emission that
  // follows must find no listener.
  h.shell->on_page_replaced();
  h.shell->emit("e", 1);
  h.backend->drain();
  EXPECT_TRUE(h.backend->scripts.empty());
}

TEST(Events, DeliveryScriptWritesThePayloadOnce) {
  EventBus bus;
  // Without listeners there is no script at all, so nothing needs to be evaluated in the page.
  EXPECT_TRUE(bus.delivery_script("e", "1").empty());
  bus.listen("e", 3);
  bus.listen("e", 4);
  auto s = bus.delivery_script("e", "{\"big\":true}");
  // The payload is passed once as p and both callbacks share it, so a large payload does not grow
  // the script with each listener. The ids count up from 1 in the order of listening.
  EXPECT_EQ(s, "(function(p){var c=window.__QEL_IPC__.callback;c(3,{event:\"e\",id:1,payload:p});"
               "c(4,{event:\"e\",id:2,payload:p});})({\"big\":true});");
  // The event and the id must both match: id 1 exists, but under "e", so this call removes nothing
  // and the next one still succeeds. Removing it again reports false.
  EXPECT_FALSE(bus.unlisten("other", 1));
  EXPECT_TRUE(bus.unlisten("e", 1));
  EXPECT_FALSE(bus.unlisten("e", 1));
}

TEST(Startup, ReadyCreatesTheWindowThenRunsSetupAndReportsItsFailure) {
  Harness ok;
  // value_or turns a failed run into -1, which cannot be mistaken for the exit code 0.
  EXPECT_EQ(ok.shell->run().value_or(-1), 0);
  EXPECT_EQ(ok.backend->windows, std::vector<std::string>{"main"});

  Builder b;
  // One log for both steps: setup needs the window to exist already.
  std::vector<std::string> order;
  b.setup([&](Shell&) -> std::expected<void, std::string> {
    order.push_back("setup");
    return std::unexpected(std::string("unknown path"));
  });
  FakeBackend* backend = nullptr;
  auto shell = b.build(lib::context(), [&](BackendHost&) -> std::expected<std::unique_ptr<Backend>, std::string> {
    auto f = std::make_unique<FakeBackend>();
    backend = f.get();
    return f;
  });
  ASSERT_TRUE(shell);
  // The log is attached after the build and before run, because the window is created while run
  // calls ready.
  backend->steps = &order;
  auto r = (*shell)->run();
  ASSERT_FALSE(r);
  // The setup's own message is kept and only gets a prefix, then passes through the backend's run
  // to the caller.
  EXPECT_EQ(r.error(), "error encountered during setup hook: unknown path");
  EXPECT_EQ(order, (std::vector<std::string>{"window main", "setup"}));
}

TEST(Startup, ABackendThatCannotStartFailsTheBuild) {
  Builder b;
  // No shell may come out of a build without a backend, and the factory's message reaches the
  // caller unchanged.
  auto r = b.build(lib::context(), [](BackendHost&) -> std::expected<std::unique_ptr<Backend>, std::string> {
    return std::unexpected(std::string("failed to open the display"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to open the display");
}

TEST(Startup, TheBootstrapCarriesThePageFactsOfTheMomentItIsAskedFor) {
  Builder b;
  int asked = 0;
  // The counter shows when the facts were collected: 1 for the script asked for during the build,
  // 2 for the one asked for later. The text has to arrive as it is, with "@KEY@" not replaced and
  // the quote escaped as JSON requires.
  b.page_facts([&asked] { return boost::json::object{{"asked", ++asked}, {"text", "@KEY@ \"</script>"}}; });
  std::string first;
  // The backend installs the bootstrap while it starts: the facts are there already.
  auto shell = b.build(lib::context(), [&](BackendHost& host) -> std::expected<std::unique_ptr<Backend>, std::string> {
    first = host.bootstrap_script();
    return std::make_unique<FakeBackend>();
  });
  ASSERT_TRUE(shell);
  const std::string fact_text = R"(startup: Object.freeze({"asked":1,"text":"@KEY@ \"</script>"}))";
  EXPECT_NE(first.find(fact_text), std::string::npos) << first;
  EXPECT_NE((*shell)->bootstrap_script().find(R"({"asked":2,)"), std::string::npos);
}

TEST(Restart, AFailedStartKeepsNewFilesPrivate) {
  // If the user's umask is 077 too, the private and the restored value are equal and the check
  // below could not tell them apart.
  if (platform::user_umask() == 077) GTEST_SKIP() << "started with the private umask already";
  platform::make_new_files_private();
  // The program's path does not exist, so the start fails and control comes back here with the
  // system's error text.
  auto r = spawn_again(ProcessInfo{"/nonexistent/qel", {"qel"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // umask can be read only by setting it, so this sets the private value and looks at the one it
  // replaced. The user's own value is put back at the end for the tests that follow.
  mode_t now = ::umask(077);
  EXPECT_EQ(now, 077) << "the user's umask stayed after the failed start";
  ::umask(platform::user_umask());
}

TEST(AssetScheme, ServesTheTableAndNothingElse) {
  const auto& assets = *lib::context().assets;
  auto index = serve_scheme_request(assets, "/index.html");
  EXPECT_EQ(index.status, 200);
  // rfind from position 0 matches only at the beginning, so parameters may follow the type.
  EXPECT_EQ(index.content_type.rfind("text/html", 0), 0u) << index.content_type;
  EXPECT_FALSE(index.body.empty());
  EXPECT_EQ(serve_scheme_request(assets, "/").body, index.body);
  // Paths are matched exactly: a slash too many or too few, a parent folder step and other letter
  // case all give 404, and none is tidied into /index.html.
  for (auto path : {"/missing.js", "/index.html/", "index.html", "/../index.html", "/INDEX.HTML"}) {
    EXPECT_EQ(serve_scheme_request(assets, path).status, 404) << path;
  }
}

TEST(PluginNames, Split) {
  auto p = split_plugin_command("plugin:event|listen");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "event");
  EXPECT_EQ(p->second, "listen");
  // The lower-case prefix, the bar and a non-empty part on either side of it are all required, so
  // each of these lacks exactly one of them.
  for (auto bad : {"event|listen", "plugin:event", "plugin:|listen", "plugin:event|", "Plugin:event|listen"})
    EXPECT_FALSE(split_plugin_command(bad)) << bad;
}

}  // namespace
}  // namespace qel::shell
