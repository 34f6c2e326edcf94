// The test daemon's tunnel endpoint as a program of its own, for the end-to-end tests of the real
// program: it listens on loopback, prints {"port":N} as its first line, accepts the tunnel of one
// share session with one bearer token, and then plays the USB/IP client one stdin command at a
// time, answering every command with one JSON line on stdout.
//
//   qel_usb_test_daemon --session <id> --token <token>
//
// Commands (one a line):
//   connection          waits for the tunnel; {"event":"connection","target":..,"sessionOk":..}
//   text <text>         sends <text> as one Text frame; {"event":"sent"}
//   import <bus id>     lists the devices and imports <bus id>; {"event":"import","ok":..,...}
//   control             GET_DESCRIPTOR(device) on endpoint 0; {"event":"control","ok":..,...}
//   echo <n>            bulk OUT of n bytes then bulk IN of n bytes; {"event":"echo","ok":..,...}
//   end                 waits for the tunnel's Close frame or its end;
//                       {"event":"close","payload":..,"code":..,"reason":..} or {"event":"ended",...}
//   quit                ends the program
// A command that cannot run (no tunnel yet, nothing arrived in time) answers {"event":"error",..}.

#include <boost/json.hpp>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "usb_mod/test_daemon.hpp"
#include "usb_mod/usbip_peer.hpp"

namespace {

using namespace qel::usb::test;
namespace json = boost::json;

// Generous: the program under test shares a loaded machine with its web view.
constexpr auto frame_wait = std::chrono::seconds(60);
constexpr auto connection_wait = std::chrono::seconds(120);

void say(const json::object& line) {
  std::cout << json::serialize(line) << '\n' << std::flush;
}

json::object failure(std::string_view event, std::string_view why) {
  return {{"event", event}, {"ok", false}, {"error", why}};
}

json::object import(DaemonConnection& conn, const std::string& bus_id) {
  conn.send_binary(devlist_request());
  auto devlist = conn.next_binary(frame_wait);
  if (!devlist) return failure("import", "no answer to the device list request");
  // The exporter lists no devices: an empty OP_REP_DEVLIST.
  if (*devlist != Bytes{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}) {
    return failure("import", "unexpected device list answer");
  }
  Bytes request = import_request(bus_id);
  // Split over two frames: the exporter must read the tunnel as one byte stream.
  conn.send_binary(Bytes(request.begin(), request.begin() + 11));
  conn.send_binary(Bytes(request.begin() + 11, request.end()));
  auto reply = conn.next_binary(frame_wait);
  if (!reply) return failure("import", "no answer to the import request");
  if (reply->size() < 8) return failure("import", "short import answer");
  const std::uint32_t status = get32(*reply, 4);
  json::object out{{"event", "import"}, {"ok", status == 0 && reply->size() == 320}, {"status", status},
                   {"length", reply->size()}};
  if (reply->size() == 320) {
    const auto* at = reinterpret_cast<const char*>(reply->data()) + 8 + 256;
    out["busId"] = std::string(at, strnlen(at, 32));
    // idVendor and idProduct of the imported device record, big-endian at its offsets 300 and 302.
    out["vendorId"] = ((*reply)[8 + 300] << 8) | (*reply)[8 + 301];
    out["productId"] = ((*reply)[8 + 302] << 8) | (*reply)[8 + 303];
  }
  return out;
}

json::object control(DaemonConnection& conn, std::uint32_t seqnum) {
  conn.send_binary(submit(seqnum, 1, 0, 64, {}, {0x80, 6, 0, 1, 0, 0, 18, 0}));
  auto ret = parse_ret(conn.next_binary(frame_wait));
  if (!ret) return failure("control", "no answer to the control transfer");
  const bool ok = ret->seqnum == seqnum && ret->status == 0 && ret->data.size() == 18 && ret->data[0] == 18 &&
                  ret->data[1] == 1;
  json::object out{{"event", "control"}, {"ok", ok}, {"status", ret->status}, {"length", ret->data.size()}};
  if (ret->data.size() >= 12) {
    out["vendorId"] = ret->data[8] | (ret->data[9] << 8);
    out["productId"] = ret->data[10] | (ret->data[11] << 8);
  }
  return out;
}

json::object echo(DaemonConnection& conn, std::uint32_t& seqnum, std::size_t length) {
  const Bytes payload = pattern(length, 5);
  conn.send_binary(submit(++seqnum, 0, 1, static_cast<std::uint32_t>(length), payload));
  auto written = parse_ret(conn.next_binary(frame_wait));
  if (!written) return failure("echo", "no answer to the bulk write");
  if (written->status != 0 || written->actual_length != length) {
    return {{"event", "echo"}, {"ok", false}, {"error", "bulk write failed"}, {"status", written->status}};
  }
  conn.send_binary(submit(++seqnum, 1, 1, static_cast<std::uint32_t>(length)));
  auto read = parse_ret(conn.next_binary(frame_wait));
  if (!read) return failure("echo", "no answer to the bulk read");
  const bool same = read->seqnum == seqnum && read->status == 0 && read->data == payload;
  return {{"event", "echo"}, {"ok", same}, {"status", read->status}, {"length", read->data.size()}};
}

json::object wait_end(DaemonConnection& conn) {
  while (auto f = conn.next(frame_wait)) {
    switch (f->kind) {
      case Frame::Kind::close:
        // Beast reports a Close frame without payload as code 0 (none) and an empty reason.
        return {{"event", "close"}, {"payload", f->close_code != 0 || !f->data.empty()}, {"code", f->close_code},
                {"reason", f->data}};
      case Frame::Kind::ended:
        return {{"event", "ended"}, {"error", f->data}};
      default:
        continue;  // replies or pongs still in flight
    }
  }
  return failure("close", "the tunnel neither closed nor ended");
}

}  // namespace

int main(int argc, char** argv) {
  std::string session;
  std::string token;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--session") session = argv[i + 1];
    else if (flag == "--token") token = argv[i + 1];
  }
  if (token.empty()) {
    std::cerr << "usage: qel_usb_test_daemon --session <id> --token <token>\n";
    return 2;
  }

  TestDaemon daemon(DaemonOptions{.token = token});
  say({{"port", daemon.port()}});

  std::shared_ptr<DaemonConnection> conn;
  std::uint32_t seqnum = 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "quit") break;
    if (command == "connection") {
      conn = daemon.wait_connection(connection_wait);
      if (!conn) {
        say(failure("connection", "no tunnel was opened"));
        continue;
      }
      say({{"event", "connection"},
           {"target", conn->request.target},
           {"sessionOk", conn->request.target == "/usb/sessions/" + session + "/tunnel"},
           {"bearerOk", conn->request.header("Authorization") == "Bearer " + token}});
      continue;
    }
    if (!conn) {
      say(failure(command, "no tunnel yet"));
      continue;
    }
    if (command == "text") {
      conn->send_text(rest);
      say({{"event", "sent"}});
    } else if (command == "import") {
      say(import(*conn, rest));
    } else if (command == "control") {
      say(control(*conn, ++seqnum));
    } else if (command == "echo") {
      const auto length = std::strtoul(rest.c_str(), nullptr, 10);
      if (length == 0 || length > 65536) say(failure("echo", "length must be 1 to 65536"));
      else say(echo(*conn, seqnum, length));
    } else if (command == "end") {
      say(wait_end(*conn));
    } else {
      say(failure(command, "unknown command"));
    }
  }
  return 0;
}
