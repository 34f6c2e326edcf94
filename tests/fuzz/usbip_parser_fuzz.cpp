// Fuzz target: arbitrary bytes, cut into arbitrary chunks, fed to the exporter's request parser.
// Besides not crashing, leaking or hanging, the parser must find the same requests (or the same
// error) however the stream is cut, and every request must re-encode into a reply of the exact
// size the protocol gives.
//
// Input layout: byte 0 seeds the chunk sizes, the rest is the stream.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "usb/exporter/usbip_parser.hpp"
#include "usb/exporter/usbip_wire.hpp"

using namespace qel::usb;
using namespace qel::usb::usbip;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string describe(const Request& r) {
  if (std::holds_alternative<DevlistRequest>(r)) return "D";
  if (auto* i = std::get_if<ImportRequest>(&r)) return "I" + i->busid;
  if (auto* s = std::get_if<SubmitRequest>(&r)) {
    check(s->ep < 16 && s->direction < 2);
    check(s->transfer_buffer_length >= 0 && s->transfer_buffer_length <= max_transfer_length);
    check(s->number_of_packets <= max_iso_packets);
    check(s->direction == 1 ? s->out_data.empty()
                            : s->out_data.size() == static_cast<std::size_t>(s->transfer_buffer_length));
    std::vector<std::uint8_t> in(s->direction == 1 ? static_cast<std::size_t>(s->transfer_buffer_length) : 0);
    RetSubmit ret{s->seqnum, s->devid, s->direction, s->ep, -104, static_cast<std::uint32_t>(in.size()), 0};
    check(ret_submit_message(ret, in).size() == urb_header_size + in.size());
    std::string d = "S" + std::to_string(s->seqnum) + "/" + std::to_string(s->ep) + "/" +
                    std::to_string(s->direction) + "/" + std::to_string(s->transfer_buffer_length);
    for (auto b : s->out_data) d += static_cast<char>(b);
    return d;
  }
  const auto& u = std::get<UnlinkRequest>(r);
  check(ret_unlink_message(u.seqnum, 0).size() == urb_header_size);
  return "U" + std::to_string(u.seqnum) + "/" + std::to_string(u.unlink_seqnum);
}

// Every request and the closing error (or what is left waiting), as one text.
std::string run(const std::uint8_t* data, std::size_t size, std::uint32_t seed) {
  UsbipParser parser;
  std::string log;
  std::size_t at = 0;
  while (at < size) {
    std::size_t n = size - at;
    if (seed) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (seed >> 16) % 64);
    }
    parser.feed(std::span<const std::uint8_t>(data + at, n));
    at += n;
    while (true) {
      auto step = parser.next();
      if (std::holds_alternative<NeedMore>(step)) break;
      if (auto* e = std::get_if<ParseError>(&step)) return log + "E" + e->text;
      const auto& r = std::get<Request>(step);
      log += describe(r) + "|";
      if (std::holds_alternative<ImportRequest>(r)) {
        // The exporter refuses every other bus id; the fuzzer accepts all to reach the URB phase.
        check(import_reply(UsbipDeviceRecord{}).size() == op_header_size + device_record_size);
        parser.set_phase(Phase::after_import);
      }
    }
  }
  return log + "W" + std::to_string(parser.buffered());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t seed = data[0] | 0x100u;
  const std::string whole = run(data + 1, size - 1, 0);
  check(run(data + 1, size - 1, seed) == whole);
  return 0;
}
