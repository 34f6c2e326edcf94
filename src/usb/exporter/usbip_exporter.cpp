/*
 * One coroutine alternates between parsing buffered bytes and waiting for the next inbound chunk,
 * turning each request into a direct reply or a transfer job. A submission enters the registry
 * before it goes to the blocking pool or to its endpoint's queue, and whoever wants to answer it
 * must first take that entry out again. Unlinks and the ending steps remove entries from the same
 * registry, so each entry goes to one side alone. Jobs share ownership of the device and the
 * completion context, and may therefore outlive the Exporter that queued them.
 */
#include "usb/exporter/usbip_exporter.hpp"

#include <pthread.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <map>

#include "usb/exporter/usbip_parser.hpp"
#include "usb/exporter/usbip_wire.hpp"

namespace qel::usb {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t endpoint_thread_stack = 2 * 1024 * 1024;

// High nibble first and always two digits: 0x81 gives "81", 0x02 gives "02".
std::string two_hex(std::uint8_t v) {
  static const char digits[] = "0123456789abcdef";
  return {digits[v >> 4], digits[v & 0xf]};
}

void* run_thread_body(void* arg) {
  // Takes ownership of the heap copy made by start_native_thread, so the body and what it captured
  // are freed on this thread.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

std::optional<std::string> start_native_thread(const std::string& name, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, endpoint_thread_stack);
  // pthread_create passes on only a raw pointer, so the body has to live beyond this call. The new
  // thread frees it, or the failure branch below does when no thread exists.
  auto* heap_body = new std::function<void()>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_thread_body, heap_body);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno.
  if (rc != 0) {
    delete heap_body;
    return std::string(std::strerror(rc));
  }
  // Named before it is detached: until then the thread id stays valid even if the body has already
  // returned.
  pthread_setname_np(thread, name.c_str());
  pthread_detach(thread);  // never joined: it ends by itself once its queue is closed and empty
  return std::nullopt;
}

Chunk ret_submit_for(const EndpointJob& job, const TransferResult& result) {
  usbip::RetSubmit r;
  r.seqnum = job.seqnum;
  r.devid = job.devid;
  r.direction = job.direction;
  r.ep = job.ep;
  r.status = result.status;
  // For IN the count comes from the data itself, so header and payload agree; for OUT it is the
  // number of bytes the device accepted, and no payload follows.
  r.actual_length = static_cast<std::uint32_t>(job.direction == 1 ? result.data.size() : result.actual_length);
  // A count of 0 or below marks an ordinary transfer and is answered with 0xFFFFFFFF; a refused
  // isochronous one reports 0 packets.
  r.number_of_packets = job.number_of_packets <= 0 ? 0xFFFFFFFFu : 0u;
  return usbip::ret_submit_message(r, job.direction == 1 ? std::span<const std::uint8_t>(result.data)
                                                          : std::span<const std::uint8_t>());
}

void complete_urb(CompletionContext& ctx, const EndpointJob& job, TransferResult result) {
  // Fired before the registry is asked, so that even an unlinked transfer that finds the device
  // gone ends the share.
  if (result.status == status::device_gone) ctx.device_gone->fire();
  // Taking the entry decides the race with an unlink: if the unlink came first, it has already
  // claimed the answer and this result is dropped.
  if (!ctx.registry->take(job.seqnum)) return;  // unlinked, or the exporter has ended
  ctx.outbound.send_blocking(ret_submit_for(job, result));  // a closed channel drops it
}

void control_transfer_job(const std::shared_ptr<UsbDevice>& device, const std::shared_ptr<CompletionContext>& ctx,
                          EndpointJob job) {
  // The cancel flag is handed on, but a control transfer runs to its end (or its timeout).
  auto result = device->control_transfer(job.setup, job.out_data, job.length, job.cancel);
  complete_urb(*ctx, job, std::move(result));
}

void endpoint_thread(std::uint8_t address, std::shared_ptr<JobQueue<EndpointJob>> queue,
                     std::shared_ptr<UsbDevice> device, std::shared_ptr<CompletionContext> ctx) {
  while (auto job = queue->take()) {
    // The flag is set only after the entry has left the registry, so skipping the job leaves no
    // submission unanswered.
    if (job->cancel->load()) continue;  // unlinked or abandoned before it started
    auto result = device->endpoint_transfer(address, job->out_data, job->length, job->cancel);
    complete_urb(*ctx, *job, std::move(result));
  }
}

namespace {

// The parser and the queue map are used by the coroutine and the destructor alone and need no
// lock; the registry, the signal and the context are shared with the transfer threads.
class Exporter {
 public:
  Exporter(std::string bus_id, std::shared_ptr<UsbDevice> device, ChunkChannel inbound, ChunkChannel outbound,
           ThreadStarter start_thread)
      : bus_id_(std::move(bus_id)), device_(std::move(device)), inbound_(std::move(inbound)),
        outbound_(std::move(outbound)), start_thread_(std::move(start_thread)),
        registry_(std::make_shared<InFlightRegistry>()), device_gone_(std::make_shared<runtime::Signal>()),
        ctx_(std::make_shared<CompletionContext>(CompletionContext{device_gone_, registry_, outbound_})) {}

  // The ending steps, however the exporter ends (a cancelled task included).
  ~Exporter() {
    // Nothing here waits for running transfers; they keep their own references to the context, the
    // device and their queue.
    ctx_.reset();
    parser_.clear();
    for (auto& [address, queue] : queues_) queue->close();  // threads drain what is left, flags set below
    queues_.clear();
    // From here on complete_urb finds no entry, so late results are discarded.
    registry_->cancel_all();
  }

  asio::awaitable<ShareEnd> run() {
    while (true) {
      // One chunk may hold several requests or just part of one, so the buffer is worked off until
      // NeedMore before more input is awaited.
      while (true) {
        auto step = parser_.next();
        if (std::holds_alternative<usbip::NeedMore>(step)) break;
        if (auto* error = std::get_if<usbip::ParseError>(&step)) co_return ShareEnd::failed("USB/IP: " + error->text);
        if (auto end = co_await handle(std::get<usbip::Request>(std::move(step)))) co_return *end;
      }
      // Catches an unplug noticed while the buffered requests were being handled, before another
      // chunk is taken.
      if (device_gone_->fired()) co_return ShareEnd::unplugged();
      // Resumes with whichever finishes first: index 0 is a chunk, index 1 the signal.
      auto next = co_await (inbound_.receive() || device_gone_->wait());
      if (next.index() == 1) co_return ShareEnd::unplugged();
      auto& chunk = std::get<0>(next);
      if (!chunk) co_return ShareEnd::disconnected();
      parser_.feed(std::move(*chunk));
    }
  }

 private:
  // The exporter's own replies wait for room; a closed outbound channel makes them vanish.
  asio::awaitable<void> reply(Chunk message) { co_await outbound_.send(std::move(message)); }

  // Answers nothing to carry on, or the end that run() passes out.
  asio::awaitable<std::optional<ShareEnd>> handle(usbip::Request request) {
    if (std::holds_alternative<usbip::DevlistRequest>(request)) {
      co_await reply(usbip::devlist_reply());
    } else if (auto* import = std::get_if<usbip::ImportRequest>(&request)) {
      if (import->busid != bus_id_) {
        // The refusal is sent before the share ends, so the client gets an answer to its import.
        co_await reply(usbip::import_error_reply());
        co_return ShareEnd::failed("qeld asked for " + import->busid + ", not the shared device");
      }
      co_await reply(usbip::import_reply(device_->describe()));
      // The client's next bytes may already be buffered. They are read in the new format because
      // run() calls next() again only after this returns.
      parser_.set_phase(usbip::Phase::after_import);
    } else if (auto* submit = std::get_if<usbip::SubmitRequest>(&request)) {
      co_return co_await handle_submit(std::move(*submit));
    } else {
      const auto& unlink = std::get<usbip::UnlinkRequest>(request);
      std::int32_t st = status::ok;
      // An entry still present means no answer has been claimed, so the transfer is silenced and
      // the unlink reports -104. Without an entry the submission was already answered, or never
      // known, and the unlink reports 0.
      if (auto flag = registry_->take(unlink.unlink_seqnum)) {
        (*flag)->store(true);
        st = status::cancelled;
      }
      co_await reply(usbip::ret_unlink_message(unlink.seqnum, st));
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<ShareEnd>> handle_submit(usbip::SubmitRequest s) {
    EndpointJob job;
    job.seqnum = s.seqnum;
    job.devid = s.devid;
    job.direction = s.direction;
    job.ep = s.ep;
    job.transfer_flags = s.transfer_flags;
    job.number_of_packets = s.number_of_packets;
    job.out_data = std::move(s.out_data);
    job.length = static_cast<std::uint32_t>(s.transfer_buffer_length);
    job.setup = s.setup;
    job.cancel = make_cancel_flag();
    // Must come before the job is handed on: a quick transfer could otherwise finish first, find
    // no entry and lose its answer.
    registry_->enter(job.seqnum, job.cancel);

    if (job.number_of_packets > 0) {
      // Isochronous transfers are not supported; the device is not involved.
      if (registry_->take(job.seqnum)) co_await reply(ret_submit_for(job, TransferResult::failed(status::invalid)));
      co_return std::nullopt;
    }
    // Control transfers have no queue here, so several may run at once and finish in a different
    // order.
    if (job.ep == 0) {
      runtime::Runtime::get().blocking_pool().submit(
          [device = device_, ctx = ctx_, job = std::move(job)]() mutable {
            control_transfer_job(device, ctx, std::move(job));
          });
      co_return std::nullopt;
    }
    // Endpoint 1 becomes 0x81 for IN and 0x01 for OUT, so the two directions get separate queues
    // and threads.
    const auto address = static_cast<std::uint8_t>(job.ep | (job.direction == 1 ? 0x80 : 0));
    auto& queue = queues_[address];
    if (!queue) {
      auto fresh = std::make_shared<JobQueue<EndpointJob>>();
      auto failure = start_thread_("usb-ep-" + two_hex(address),
                                   [address, fresh, device = device_, ctx = ctx_] {
                                     endpoint_thread(address, fresh, device, ctx);
                                   });
      if (failure) {
        // The lookup above left an empty slot; it is removed because the destructor calls close()
        // on every queue in the map.
        queues_.erase(address);
        co_return ShareEnd::failed("Could not start a thread for USB endpoint " + two_hex(address) + ": " + *failure);
      }
      queue = std::move(fresh);
    }
    queue->put(std::move(job));
    co_return std::nullopt;
  }

  const std::string bus_id_;
  std::shared_ptr<UsbDevice> device_;
  ChunkChannel inbound_;
  ChunkChannel outbound_;
  ThreadStarter start_thread_;
  std::shared_ptr<InFlightRegistry> registry_;
  std::shared_ptr<runtime::Signal> device_gone_;
  // Built from copies of the signal, the registry and the outbound channel, so it must stay
  // declared after them.
  std::shared_ptr<CompletionContext> ctx_;
  std::map<std::uint8_t, std::shared_ptr<JobQueue<EndpointJob>>> queues_;
  usbip::UsbipParser parser_;
};

}  // namespace

asio::awaitable<ShareEnd> usbip_exporter(std::string bus_id, std::shared_ptr<UsbDevice> device, ChunkChannel inbound,
                                         ChunkChannel outbound, ThreadStarter start_thread) {
  // Lives in the coroutine frame, so destroying a suspended task also runs the destructor's ending
  // steps.
  Exporter exporter(std::move(bus_id), std::move(device), std::move(inbound), std::move(outbound),
                    std::move(start_thread));
  co_return co_await exporter.run();
}

asio::awaitable<ShareEnd> usbip_exporter(std::string bus_id, std::shared_ptr<UsbDevice> device, ChunkChannel inbound,
                                         ChunkChannel outbound) {
  return usbip_exporter(std::move(bus_id), std::move(device), std::move(inbound), std::move(outbound),
                        start_native_thread);
}

}  // namespace qel::usb
