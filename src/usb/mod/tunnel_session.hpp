#pragma once
// One share session: the WebSocket tunnel to the daemon, the USB/IP exporter behind it, the
// daemon's state messages relayed to the page, and the share's last event when it ends.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lib/app_handle.hpp"
#include "runtime/signal.hpp"
#include "usb/backend/usb_device.hpp"
#include "usb/exporter/share_end.hpp"
#include "usb/exporter/usbip_exporter.hpp"

namespace qel::usb {

// A ShareEnd, or the error text with which the tunnel ended before or without the exporter.
using SessionOutcome = std::expected<ShareEnd, std::string>;

struct TunnelTimings {
  // Opening the tunnel (resolving, connecting, TLS, upgrade) gives up after this long, so that a
  // daemon that accepts the connection and never answers cannot hold the device forever.
  std::chrono::milliseconds connect_limit{30000};
  // A share stopped while its tunnel is still opening waits this much longer for the connection,
  // so that a daemon that does answer still gets a Close frame; then it gives up.
  std::chrono::milliseconds stop_grace{3000};
  // How long the tunnel waits for the exporter once the tunnel has closed.
  std::chrono::milliseconds exporter_wait{5000};
  // How long an ending tunnel lets its Close frame go out after the exporter has ended.
  std::chrono::milliseconds close_grace{1000};
};

using ExporterStarter = std::function<boost::asio::awaitable<ShareEnd>(
    std::string bus_id, std::shared_ptr<UsbDevice> device, ChunkChannel inbound, ChunkChannel outbound)>;

struct TunnelOptions {
  TunnelTimings timings;
  ExporterStarter exporter;  // the USB/IP exporter unless a test puts another in its place
};

inline constexpr std::size_t tunnel_channel_capacity = 256;
inline constexpr std::size_t tunnel_message_limit = 64u * 1024 * 1024;
// The masking buffer of the tunnel's writes: one write for a reply with up to 256 KiB of data.
inline constexpr std::size_t tunnel_write_buffer = 256u * 1024 + 64;

// The tunnel. Ends with the exporter's ShareEnd or with an error text ("Could not open the USB
// tunnel: ...", "failed to parse header value", a URL error, or a cancelled exporter).
boost::asio::awaitable<SessionOutcome> usb_tunnel_session(std::string address, std::string token, std::string bus_id,
                                                          std::shared_ptr<UsbDevice> device,
                                                          std::shared_ptr<lib::AppHandle> app, std::string session_id,
                                                          std::shared_ptr<runtime::Signal> stop,
                                                          TunnelOptions options = {});

// What usb_share hands to a share's session task.
struct ShareSession {
  std::string address;  // ws:// or wss:// tunnel address
  std::string token;
  std::string bus_id;
  std::shared_ptr<UsbDevice> device;
  std::string session_id;
  std::shared_ptr<runtime::Signal> stop;
  std::shared_ptr<lib::AppHandle> app;
  std::uint64_t share = 0;  // the share's own mark on its Shares entry
};

// Runs the tunnel, then ends the share: the standard-error line for a failure, the share's own
// entry out of Shares, and the last "usb-share" event ("disconnected", or "failed" with a reason).
boost::asio::awaitable<void> share_session_task(ShareSession session, TunnelOptions options = {});

}  // namespace qel::usb
