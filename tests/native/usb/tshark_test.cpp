// An independent reader of the protocol: an exporter session is served over TCP on loopback,
// captured with dumpcap, and decoded by Wireshark's own USB/IP dissector (tshark). Its reading of
// every command, seqnum and length must match ours, with no malformed packet.
//
// One field is read differently on purpose: a RET_SUBMIT of a non-isochronous transfer carries
// number_of_packets 0xFFFFFFFF, as the USB/IP protocol description asks and as importers expect,
// while Wireshark 4.0 takes it for a count of isochronous descriptors and miscounts the message's
// length. Each message goes out as one TCP segment here (every request waits for its reply), so
// reassembly and sequence analysis are turned off: Wireshark reads every frame on its own, and the
// frames of those replies are the only ones it may flag.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "usbip_client.hpp"

extern char** environ;

namespace qel::usb {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Serves one exporter session on an accepted TCP connection, the way the tunnel will carry it.
struct TcpExporter {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::thread server;
  std::promise<ShareEnd> ended;

  TcpExporter() {
    server = std::thread([this] {
      tcp::socket socket(io);
      acceptor.accept(socket);
      ExporterSession session;
      std::thread writer([&] {
        while (auto m = session.outbound.receive_blocking()) {
          boost::system::error_code ec;
          boost::asio::write(socket, boost::asio::buffer(*m), ec);
        }
      });
      std::array<std::uint8_t, 65536> buffer;
      boost::system::error_code ec;
      while (true) {
        std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
        if (ec) break;
        session.send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
      }
      session.inbound.close();
      auto end = session.wait_end();
      session.outbound.close();
      writer.join();
      ended.set_value(end.value_or(ShareEnd::failed("exporter did not end")));
    });
  }
  ~TcpExporter() {
    if (server.joinable()) server.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

Bytes read_exact(tcp::socket& s, std::size_t n) {
  Bytes b(n);
  boost::asio::read(s, boost::asio::buffer(b));
  return b;
}

TEST(UsbipOnTheWire, WiresharkDecodesAnExporterSession) {
  const fs::path dir = fs::temp_directory_path() / ("qel-usbip-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // dumpcap says "Capturing on" a moment before the kernel hands it packets; on a loaded machine
  // the first segments of the session can fall into that gap. Such a capture is taken again.
  for (int attempt = 1;; ++attempt) {
    TcpExporter exporter;
    const std::string port = std::to_string(exporter.port());

    pid_t capture = spawn({"dumpcap", "-i", "lo", "-f", "tcp port " + port, "-w", (dir / "session.pcapng").string(), "-q"},
                          dir / "dumpcap.out", dir / "dumpcap.err");
    ASSERT_GT(capture, 0) << "dumpcap (package tshark) is not installed";
    bool capturing = false;
    for (int i = 0; i < 400 && !capturing; ++i) {
      capturing = read_file(dir / "dumpcap.err").find("Capturing on") != std::string::npos;
      int status;
      if (!capturing && waitpid(capture, &status, WNOHANG) == capture) {
        GTEST_SKIP() << "this account may not capture on the loopback interface: " << read_file(dir / "dumpcap.err");
      }
      if (!capturing) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(capturing) << read_file(dir / "dumpcap.err");
    // The gap after "Capturing on" grows with the machine's load; each new attempt waits longer.
    std::this_thread::sleep_for(attempt * 200ms);

    {
      boost::asio::io_context io;
      tcp::socket client(io);
      client.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), exporter.port()));
      auto send = [&](const Bytes& m) { boost::asio::write(client, boost::asio::buffer(m)); };
      send(op_request(0x8005));
      EXPECT_EQ(read_exact(client, 12).size(), 12u);
      send(import_request("emulated-1"));
      EXPECT_EQ(read_exact(client, 320)[7], 0);
      send(device_descriptor_request(1, 18, 64));
      EXPECT_EQ(parse_ret(read_exact(client, 48 + 18)).actual_length, 18u);
      send(out_submit(2, 1, Bytes(512, 0x42)));
      EXPECT_EQ(parse_ret(read_exact(client, 48)).actual_length, 512u);
      send(in_submit(3, 1, 512));
      EXPECT_EQ(parse_ret(read_exact(client, 48 + 512)).data, Bytes(512, 0x42));
      send(in_submit(4, 1, 64));  // nothing to read: stays in flight
      send(submit(Submit{6, 1, 2, 8, 1}));  // isochronous: refused without the device
      auto iso = parse_ret(read_exact(client, 48));
      EXPECT_EQ(iso.status, -22);
      EXPECT_EQ(iso.number_of_packets, 0u);
      send(unlink_request(5, 4));
      EXPECT_EQ(parse_ret(read_exact(client, 48)).status, -104);
    }
    auto end = exporter.ended.get_future().get();
    EXPECT_EQ(end, ShareEnd::disconnected());
    std::this_thread::sleep_for(500ms);  // let the capture see the closing segments
    kill(capture, SIGINT);
    wait_exit(capture);

    const auto pcap = (dir / "session.pcapng").string();
    pid_t dump = spawn({"tshark", "-r", pcap, "-o", "tcp.desegment_tcp_streams:FALSE", "-o",
                        "tcp.analyze_sequence_numbers:FALSE", "-d", "tcp.port==" + port + ",usbip", "-Y", "usbip", "-T",
                        "fields", "-E", "separator=|", "-E", "occurrence=f", "-e", "usbip.operation", "-e", "usbip.busid",
                        "-e", "usbip.urb", "-e", "usbip.sequence_no", "-e", "usbip.transfer_buffer_length", "-e",
                        "usbip.actual_length", "-e", "usbip.status", "-e", "_ws.expert.message", "-e", "_ws.malformed"},
                       dir / "fields.out", dir / "fields.err");
    ASSERT_GT(dump, 0);
    ASSERT_EQ(wait_exit(dump), 0) << read_file(dir / "fields.err");

    if (read_file(dir / "fields.out").starts_with("0x8005|") || attempt == 5) break;
  }
  // Wireshark's reading of each message, and whether it found anything wrong in its frame.
  std::vector<std::string> seen;
  std::vector<std::string> flagged;
  std::istringstream lines(read_file(dir / "fields.out"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '|');) f.push_back(cell);
    f.resize(9);
    std::string text;
    if (!f[0].empty()) {
      text = "op " + f[0] + (f[1].empty() ? "" : " " + f[1]);
    } else {
      text = "urb " + f[2] + " seq " + f[3];
      if (!f[4].empty()) text += " length " + f[4];
      if (!f[5].empty()) text += " actual " + f[5];
      if (!f[6].empty()) text += " status " + f[6];
    }
    seen.push_back(text);
    if (!f[7].empty() || !f[8].empty()) flagged.push_back(text);
  }
  const std::vector<std::string> want = {
      "op 0x8005",
      "op 0x0005",
      "op 0x8003 emulated-1",
      "op 0x0003 emulated-1",
      "urb 0x00000001 seq 1 length 64",
      "urb 0x00000003 seq 1 actual 18 status 0",
      "urb 0x00000001 seq 2 length 512",
      "urb 0x00000003 seq 2 actual 512 status 0",
      "urb 0x00000001 seq 3 length 512",
      "urb 0x00000003 seq 3 actual 512 status 0",
      "urb 0x00000001 seq 4 length 64",
      "urb 0x00000001 seq 6 length 8",
      "urb 0x00000003 seq 6 actual 0 status -22",
      "urb 0x00000002 seq 5",
      "urb 0x00000004 seq 5 status -104",
  };
  EXPECT_EQ(seen, want) << read_file(dir / "fields.out");
  // Wireshark 4.0 multiplies number_of_packets 0xFFFFFFFF by 16 in 32 bits, so it takes such a
  // RET_SUBMIT for 16 bytes shorter than it is and flags the rest of its frame. Nothing else may
  // be flagged.
  const std::set<std::string> may_be_flagged = {want[5], want[7], want[9]};
  for (const auto& f : flagged) EXPECT_TRUE(may_be_flagged.contains(f)) << "Wireshark flags: " << f;
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::usb
