/*
 * Builds the server's USB/IP messages as byte vectors, one complete message per call, with no
 * state kept between calls. Operation replies begin with the 8-byte header from op_header, while
 * URB replies fill a 48-byte header directly. Each buffer starts zeroed, so a field that is not
 * written goes out as zero.
 */
#include "usb/exporter/usbip_wire.hpp"

#include <algorithm>
#include <cstring>

namespace qel::usb::usbip {

namespace {

// `total` covers the whole message and must be at least 8, since the header is written without a
// size check.
Bytes op_header(std::uint16_t code, std::uint32_t status, std::size_t total) {
  Bytes b(total, 0);
  put_u16(b.data(), version);
  put_u16(b.data() + 2, code);
  put_u32(b.data() + 4, status);
  return b;
}

// Copies at most `keep` bytes; callers pass one less than the field's width, so even a cut text
// ends in a zero byte.
void put_text(std::uint8_t* field, const std::string& text, std::size_t keep) {
  std::memcpy(field, text.data(), std::min(text.size(), keep));  // the rest of the field stays zero
}

}  // namespace

// The 12 bytes are the 8-byte header and a 4-byte device count that stays zero.
Bytes devlist_reply() { return op_header(op_rep_devlist, 0, 12); }

Bytes import_reply(const UsbipDeviceRecord& r) {
  Bytes b = op_header(op_rep_import, 0, op_header_size + device_record_size);
  std::uint8_t* d = b.data() + op_header_size;
  put_text(d, r.path, 255);
  put_text(d + 256, r.busid, 31);
  put_u32(d + 288, r.busnum);
  put_u32(d + 292, r.devnum);
  put_u32(d + 296, r.speed);
  put_u16(d + 300, r.idVendor);
  put_u16(d + 302, r.idProduct);
  put_u16(d + 304, r.bcdDevice);
  d[306] = r.bDeviceClass;
  d[307] = r.bDeviceSubClass;
  d[308] = r.bDeviceProtocol;
  d[309] = r.bConfigurationValue;
  d[310] = r.bNumConfigurations;
  d[311] = r.bNumInterfaces;
  return b;
}

Bytes import_error_reply() { return op_header(op_rep_import, 1, op_header_size); }

Bytes ret_submit_message(const RetSubmit& r, std::span<const std::uint8_t> in_data) {
  Bytes b(urb_header_size + in_data.size(), 0);
  std::uint8_t* p = b.data();
  put_u32(p, ret_submit);
  put_u32(p + 4, r.seqnum);
  put_u32(p + 8, r.devid);
  put_u32(p + 12, r.direction);
  put_u32(p + 16, r.ep);
  put_u32(p + 20, static_cast<std::uint32_t>(r.status));
  put_u32(p + 24, r.actual_length);
  // Bytes 28 to 31 are skipped and stay zero.
  put_u32(p + 32, r.number_of_packets);
  if (!in_data.empty()) std::memcpy(p + urb_header_size, in_data.data(), in_data.size());
  return b;
}

Bytes ret_unlink_message(std::uint32_t seqnum, std::int32_t status) {
  Bytes b(urb_header_size, 0);
  put_u32(b.data(), ret_unlink);
  put_u32(b.data() + 4, seqnum);
  put_u32(b.data() + 20, static_cast<std::uint32_t>(status));
  return b;
}

}  // namespace qel::usb::usbip
