#pragma once
// The server side of USB/IP for one shared device and one remote client. It reads the client's
// bytes from an inbound channel of chunks and hands each reply, whole, to an outbound channel, so
// whatever carries the bytes (the share's WebSocket tunnel, a TCP socket, a test) only moves chunks.
//
// Transfers never run on the run time's workers: control transfers are blocking-pool jobs, and
// every other endpoint address gets a native thread of its own ("usb-ep-81"), which keeps each
// endpoint's submissions in order while endpoints proceed in parallel.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/signal.hpp"
#include "usb/backend/usb_device.hpp"
#include "usb/exporter/inflight_registry.hpp"
#include "usb/exporter/job_queue.hpp"
#include "usb/exporter/share_end.hpp"

namespace qel::usb {

using Chunk = std::vector<std::uint8_t>;
using ChunkChannel = runtime::Channel<Chunk>;

// One accepted submission on its way to a control job or an endpoint thread.
struct EndpointJob {
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;
  std::uint32_t transfer_flags = 0;
  std::int32_t number_of_packets = 0;
  Chunk out_data;
  std::uint32_t length = 0;  // transfer_buffer_length
  SetupPacket setup{};
  CancelFlag cancel;
};

// What every completion needs.
struct CompletionContext {
  std::shared_ptr<runtime::Signal> device_gone;  // fired by the first transfer answering -19
  std::shared_ptr<InFlightRegistry> registry;
  ChunkChannel outbound;
};

// Starts a detached native thread with this name; answers why it could not, or nothing.
using ThreadStarter = std::function<std::optional<std::string>(const std::string& name, std::function<void()> body)>;
std::optional<std::string> start_native_thread(const std::string& name, std::function<void()> body);

// Runs until the inbound channel closes (Disconnected), a transfer finds the device gone
// (Unplugged) or the client breaks the protocol (Failed with the reason).
boost::asio::awaitable<ShareEnd> usbip_exporter(std::string bus_id, std::shared_ptr<UsbDevice> device,
                                                ChunkChannel inbound, ChunkChannel outbound);
boost::asio::awaitable<ShareEnd> usbip_exporter(std::string bus_id, std::shared_ptr<UsbDevice> device,
                                                ChunkChannel inbound, ChunkChannel outbound, ThreadStarter start_thread);

// Answers one submission, unless it was unlinked or the exporter has ended. Blocks while the
// outbound channel is full.
void complete_urb(CompletionContext& ctx, const EndpointJob& job, TransferResult result);
void control_transfer_job(const std::shared_ptr<UsbDevice>& device, const std::shared_ptr<CompletionContext>& ctx,
                          EndpointJob job);
void endpoint_thread(std::uint8_t address, std::shared_ptr<JobQueue<EndpointJob>> queue,
                     std::shared_ptr<UsbDevice> device, std::shared_ptr<CompletionContext> ctx);

// The RET_SUBMIT that answers a job with its result.
Chunk ret_submit_for(const EndpointJob& job, const TransferResult& result);

}  // namespace qel::usb
