#pragma once
// The USB/IP messages of the server side (version 0x0111), at their exact offsets. Every header
// integer is big-endian; setup packets and transfer data travel as USB carries them.
//
// Kept within C++20 so that the protocol fuzzer (built with clang) compiles it as it is.

#include <cstdint>
#include <span>
#include <vector>

#include "usb/backend/usb_device.hpp"

namespace qel::usb::usbip {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t version = 0x0111;
inline constexpr std::uint16_t op_req_devlist = 0x8005;
inline constexpr std::uint16_t op_rep_devlist = 0x0005;
inline constexpr std::uint16_t op_req_import = 0x8003;
inline constexpr std::uint16_t op_rep_import = 0x0003;

inline constexpr std::uint32_t cmd_submit = 1;
inline constexpr std::uint32_t cmd_unlink = 2;
inline constexpr std::uint32_t ret_submit = 3;
inline constexpr std::uint32_t ret_unlink = 4;

inline constexpr std::size_t op_header_size = 8;
inline constexpr std::size_t op_import_request_size = 40;
inline constexpr std::size_t busid_field_size = 32;
inline constexpr std::size_t device_record_size = 312;
inline constexpr std::size_t urb_header_size = 48;
inline constexpr std::size_t iso_descriptor_size = 16;
inline constexpr std::int32_t max_transfer_length = 1048576;
inline constexpr std::int32_t max_iso_packets = 1024;

inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// OP_REP_DEVLIST announcing no device: this server only answers imports of the one shared device.
Bytes devlist_reply();
// OP_REP_IMPORT with status 0 and the 312-byte device record.
Bytes import_reply(const UsbipDeviceRecord& record);
// The refused OP_REP_IMPORT: status 1 and nothing else.
Bytes import_error_reply();

struct RetSubmit {
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;
  std::int32_t status = 0;
  std::uint32_t actual_length = 0;
  std::uint32_t number_of_packets = 0;
};
// RET_SUBMIT, followed by the IN data (empty for OUT).
Bytes ret_submit_message(const RetSubmit& r, std::span<const std::uint8_t> in_data);
// RET_UNLINK with the CMD_UNLINK's own seqnum.
Bytes ret_unlink_message(std::uint32_t seqnum, std::int32_t status);

}  // namespace qel::usb::usbip
