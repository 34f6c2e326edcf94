/*
 * Builds the script that links each page to the shell, and reads back the one-string messages that
 * script sends. A key from `make_call_key` is written into the script by `bootstrap_script`,
 * returns as the first 64 characters of each call, and is cut off again by `parse_call_message`,
 * which leaves comparing it to the caller. The message layout is therefore written down twice, in
 * the script where `message` is put together and in the parser, and both must change together.
 * Nothing here keeps state between calls.
 */
#include "shell/bootstrap.hpp"

#include <sys/random.h>

#include <boost/json/parse.hpp>

#include "runtime/fault.hpp"
#include "shell/byte_road.hpp"

namespace qel::shell {

// Each byte becomes two lowercase digits, so the text is 64 characters long. `ByteRoad::hold`
// draws its tickets here too, so the text has to stay fit for a URL path as well as for a quoted
// script string, since it goes into both unescaped.
std::string make_call_key() {
  // The kernel's generator: the cryptography library's own would be set up at every start for
  // these 32 bytes alone, before the window shows.
  unsigned char raw[32];
  // Both -1 and a short count are failures: bytes of `raw` left unfilled would be uninitialised,
  // not random.
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) runtime::internal_fault("no random bytes for the call key");
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : raw) {
    // High half first: 0x3f gives "3", then "f".
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

namespace {

// The same script runs twice in the top frame of the program's own page. In the bridge's own
// script world, the only one that holds the message handler, it keeps the key and carries calls
// to the shell; no page script of any frame can reach the handler there. In the page's world it
// defines `window.__QEL__`, whose calls reach the bridge as events on the document.
constexpr std::string_view script_template = R"js((function () {
  "use strict";
  if (window.top !== window || location.origin !== "@ORIGIN@") return;
  var CALL = "qel-bridge-call", ANSWER = "qel-bridge-answer";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers["@HANDLER@"];

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  if (port) {
    var key = "@KEY@";
    // The call's number, "+" or "-", then the answer text as it came: an answer of megabytes
    // (bytes in Base64) is not escaped and parsed again on its way between the worlds.
    var answer = function (id, ok, value) {
      document.dispatchEvent(new CustomEvent(ANSWER, { detail: id + (ok ? "+" : "-") + String(value) }));
    };
    document.addEventListener(CALL, function (e) {
      if (typeof e.detail !== "string") return;
      var call = JSON.parse(e.detail);
      // One string: the key, the command and the name of the argument that follows as bytes (each
      // a JSON string), the arguments' JSON text. The shell reads it as one value, not as an
      // object of four properties.
      var message = key + JSON.stringify(String(call[1])) + JSON.stringify(String(call[3] || "")) + (typeof call[2] === "string" ? call[2] : "");
      // With the web process's module, bytes cross as sealed memory files both ways: the module
      // takes a call's bytes from the page's world and hands a bytes answer straight to it, since
      // the engine's copy of a large value between the worlds costs more than the whole trip.
      var road = globalThis["@ROAD@"];
      if (typeof road === "function") {
        road(message, call[0], function (text) { answer(call[0], true, text); });
        return;
      }
      port.postMessage(message).then(
        function (value) { answer(call[0], true, value); },
        function (error) { answer(call[0], false, errorText(error)); }
      );
    });
    return;
  }
  if (window.__QEL__) return;

  var pending = new Map();
  // The bytes argument of each call in flight, until the module or the byte road takes them.
  var bodies = new Map();
  var nextCall = 1;
  document.addEventListener(ANSWER, function (e) {
    if (typeof e.detail !== "string") return;
    var head = /^(\d+)([+-])/.exec(e.detail);
    if (!head) return;
    var id = Number(head[1]);
    var waiter = pending.get(id);
    if (!waiter) return;
    pending.delete(id);
    bodies.delete(id);
    var value = e.detail.substring(head[0].length);
    if (head[2] === "+") waiter.resolve(value);
    else waiter.reject(value);
  });
  function post(message, body) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      if (body) bodies.set(id, body);
      document.dispatchEvent(new CustomEvent(CALL, { detail: JSON.stringify([id, message.cmd, message.args, message.bytes]) }));
    });
  }
  var callbacks = new Map();
  var nextId = 1;

  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      if (typeof fn === "function") fn(data);
    });
    return id;
  }

  // An argument that is an ArrayBuffer or a view of one goes to the shell as the body of a POST
  // of the byte road rather than as text; the call's answer comes back as the response.
  var fetchPage = window.fetch.bind(window);
  var BYTES = "@BYTES@";

  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function sendBytes(ticket, body) {
    return fetchPage(BYTES + ticket, { method: "POST", body: body, cache: "no-store" }).then(function (response) {
      var kind = response.headers.get("X-Qel-Answer");
      if (kind === "b") return response.arrayBuffer();
      return response.text().then(function (text) {
        if (kind === "j") return JSON.parse(text);
        throw kind === "e" ? text : "malformed answer from the shell";
      });
    });
  }

  // Decoded natively either way: a loop over millions of characters in script would take longer
  // than the whole road.
  var fromBase64 = typeof Uint8Array.fromBase64 === "function"
    ? function (text) { return Uint8Array.fromBase64(text).buffer; }
    : function (text) {
        return fetchPage("data:application/octet-stream;base64," + text).then(function (r) { return r.arrayBuffer(); });
      };

  // Answers come back as "j" + JSON text, "e" + error text, "b" + raw bytes in Base64, an
  // ArrayBuffer from the module, or, for a call with bytes, "t" + the ticket to send them with.
  function invoke(cmd, args) {
    var text, bytesKey = "", body = null;
    try {
      args = args === undefined ? {} : args;
      if (args !== null && typeof args === "object" && !Array.isArray(args)) {
        for (var name in args) {
          if (!Object.prototype.hasOwnProperty.call(args, name)) continue;
          var b = bytesOf(args[name]);
          if (!b) continue;
          bytesKey = name;
          body = b;
          args = Object.assign({}, args);
          delete args[name];
          break;
        }
      }
      text = JSON.stringify(args);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post({ cmd: String(cmd), args: text, bytes: bytesKey }, body).then(
      function (answer) {
        if (answer instanceof ArrayBuffer) return answer;
        if (typeof answer === "string" && answer.length > 0) {
          if (answer[0] === "j") return JSON.parse(answer.substring(1));
          if (answer[0] === "e") throw answer.substring(1);
          if (answer[0] === "b") return fromBase64(answer.substring(1));
          if (answer[0] === "t" && body) return sendBytes(answer.substring(1), body);
        }
        throw "malformed answer from the shell";
      }
    ).catch(function (e) {
      throw errorText(e);
    });
  }

  function listen(event, handler) {
    var handlerId = transformCallback(handler);
    return invoke("plugin:event|listen", { event: event, target: { kind: "Any" }, handler: handlerId }).then(
      function (eventId) {
        return function () {
          callbacks.delete(handlerId);
          return invoke("plugin:event|unlisten", { event: event, eventId: eventId }).then(function () {});
        };
      },
      function (e) {
        callbacks.delete(handlerId);
        throw e;
      }
    );
  }

  Object.defineProperty(window, "__QEL_IPC__", {
    value: Object.freeze({
      callback: function (id, data) {
        var fn = callbacks.get(id);
        if (fn) fn(data);
      },
      // For the web process's module: a call's bytes, once, and a call's answer in bytes.
      takeBytes: function (id) {
        var body = bodies.get(id);
        bodies.delete(id);
        return body || null;
      },
      bytesAnswer: function (id, buffer) {
        var waiter = pending.get(id);
        if (!waiter || !(buffer instanceof ArrayBuffer)) return;
        pending.delete(id);
        bodies.delete(id);
        waiter.resolve(buffer);
      }
    })
  });
  Object.defineProperty(window, "__QEL__", {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback, listen: listen, startup: Object.freeze(@FACTS@) }),
    enumerable: true
  });

  // A press on an element marked as a drag region moves the window; a double press toggles
  // maximising. Only the marked element itself counts, so controls inside it stay clickable.
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!(t instanceof Element) || !t.hasAttribute("data-qel-drag-region")) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(cmd).catch(function () {});
  });
})();
)js";

// Works in place, from left to right. `from` must not be empty: an empty text is found at every
// position, so the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // expanded again in the same pass.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

namespace {

// The code unit of a "\uXXXX" escape at `at`, or nothing when there is none there.
std::optional<unsigned> escaped_unit_at(std::string_view json, std::size_t at) {
  // `at` may lie past the end, as when the caller looks for the partner of the last escape; the
  // length test comes first so that nothing is indexed then. An escape that ends the text still
  // passes: at 6 of 12 characters, 6 + 6 is not more than 12.
  if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    char c = json[i];
    // 16 is one more than the largest hexadecimal digit and marks a character that is none.
    unsigned digit = c >= '0' && c <= '9'   ? c - '0'
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : 16;
    if (digit == 16) return std::nullopt;
    // Each digit shifts the earlier ones up by four bits: "d83d" runs through 0xd, 0xd8 and 0xd83
    // to 0xd83d.
    unit = unit * 16 + digit;
  }
  return unit;
}

// A page's string may hold half of a surrogate pair, which no UTF-8 text can; the bridge writes
// it as an escape that the JSON reader refuses. Each such half is read as U+FFFD instead, as lossy
// UTF-8 reads a sequence that is not text, so the call is still read and its name is one that no
// command has.
std::string with_lone_surrogates_replaced(std::string_view json) {
  // The result is never longer than the input, because a replaced escape and its replacement both
  // take six characters.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\') {
      out += json[i++];
      continue;
    }
    auto unit = escaped_unit_at(json, i);
    if (!unit) {
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      auto next = escaped_unit_at(json, i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        out.append(json.substr(i, 12));
        i += 12;
        continue;
      }
    }
    // What gets here as a surrogate has no partner: a high half with no low half next, or a low
    // half that no pair took up.
    if (*unit >= 0xD800 && *unit <= 0xDFFF)
      out += "\\ufffd";
    else
      out.append(json.substr(i, 6));
    i += 6;
  }
  return out;
}

// The JSON string that begins at `at`; `at` moves past it.
std::optional<std::string> json_string_at(std::string_view text, std::size_t& at) {
  // On every failure `at` stays where it was.
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::size_t end = at + 1;
  for (; end < text.size() && text[end] != '"'; ++end) {
    if (text[end] == '\\') ++end;
  }
  // A backslash as the last character leaves `end` one past the size, hence the test for greater
  // or equal.
  if (end >= text.size()) return std::nullopt;
  boost::system::error_code ec;
  // The slice includes both quotes, so the reader gets a complete JSON value. With the error code,
  // malformed text is reported there and not thrown.
  auto value = boost::json::parse(with_lone_surrogates_replaced(text.substr(at, end + 1 - at)), ec);
  if (ec || !value.is_string()) return std::nullopt;
  at = end + 1;
  return std::string(value.as_string());
}

}  // namespace

// The fields are told apart by position alone: a key of fixed length, two JSON strings with
// nothing between them, and the rest. Whether the rest is valid JSON is not checked here.
std::optional<CallMessage> parse_call_message(std::string_view text) {
  // A zero at the very end was added by the engine: JSON text never holds a raw one.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  // Has to equal the length of `make_call_key`'s text, two digits for each of 32 bytes.
  constexpr std::size_t key_size = 64;
  // Just a lower bound, room for the key and one empty JSON string; the two reads below decide the
  // rest.
  if (text.size() < key_size + 2) return std::nullopt;
  std::size_t at = key_size;
  // With the name "ping", its quotes included, `at` goes from 64 to 70; an empty bytes name then
  // takes it to 72, where the arguments start.
  auto name = json_string_at(text, at);
  if (!name) return std::nullopt;
  auto bytes_key = json_string_at(text, at);
  if (!bytes_key) return std::nullopt;
  // `at` is at most the size here, so `substr` cannot throw. The arguments are empty when the
  // script had no text for them, as with a call whose arguments do not turn into JSON. All four
  // fields are copies and do not depend on `text` afterwards.
  return CallMessage{std::string(text.substr(0, key_size)), std::move(*name), std::string(text.substr(at)),
                     std::move(*bytes_key)};
}

// Values are inserted as they stand, without escaping. All but the facts land inside double-quoted
// script strings, so they must hold no quote, backslash or line break; the facts stand as an
// expression and must be valid script by themselves.
std::string bootstrap_script(std::string_view key, std::string_view facts_json) {
  std::string script(script_template);
  replace_all(script, "@ORIGIN@", app_origin);
  // This name also decides which half of the script runs: where a handler of this name is visible,
  // the script becomes the bridge, elsewhere it defines the page's side.
  replace_all(script, "@HANDLER@", message_handler_name);
  replace_all(script, "@KEY@", key);
  // A path without an origin: the page's `fetch` resolves it against the page's own, and the
  // script appends the ticket directly, so the closing slash is needed.
  replace_all(script, "@BYTES@", byte_road_path);
  // When the bridge's world has no function of this name, the script falls back to the message
  // handler.
  replace_all(script, "@ROAD@", page_bytes_function);
  // Last: the facts are outside text and may hold anything, a placeholder's name included.
  replace_all(script, "@FACTS@", facts_json);
  return script;
}

}  // namespace qel::shell
