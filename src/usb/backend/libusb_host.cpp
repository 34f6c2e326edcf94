// The USB host access layer of this build: libusb-1.0.
//
// Kernel drivers: on Linux a device's interfaces are usually bound to a kernel driver (usb-storage,
// usbhid, cdc_acm, ...). Lending the device means taking it from that driver for the share, as
// usbip-host does, so the handle is opened with libusb's automatic detach: a driver is detached
// only when libusb reports one bound to the interface being claimed, and reattached when the
// interface is released at the share's end. A detach that the system refuses fails the claim.

#include <libusb.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "usb/backend/host_layer.hpp"

namespace qel::usb {

namespace {

std::string error_text(int code) { return libusb_strerror(code); }

// Failures of synchronous calls and of submissions.
HostError error_kind(int code) {
  switch (code) {
    case LIBUSB_ERROR_TIMEOUT:
    // A control request that runs out its timeout is therefore reported as cancelled, matching how
    // transfer_kind treats a timed-out transfer.
    case LIBUSB_ERROR_INTERRUPTED: return HostError::cancelled;
    case LIBUSB_ERROR_PIPE: return HostError::stall;
    case LIBUSB_ERROR_NO_DEVICE: return HostError::disconnected;
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_OVERFLOW: return HostError::fault;
    case LIBUSB_ERROR_INVALID_PARAM: return HostError::invalid_argument;
    default: return HostError::unknown;
  }
}

// Outcomes of asynchronous transfers.
std::optional<HostError> transfer_kind(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return std::nullopt;
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_TIMED_OUT: return HostError::cancelled;
    case LIBUSB_TRANSFER_STALL: return HostError::stall;
    case LIBUSB_TRANSFER_NO_DEVICE: return HostError::disconnected;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_OVERFLOW: return HostError::fault;
  }
  // Reached only by a status value outside the cases above.
  return HostError::unknown;
}

HostSpeed host_speed(int s) {
  switch (s) {
    case LIBUSB_SPEED_LOW: return HostSpeed::low;
    case LIBUSB_SPEED_FULL: return HostSpeed::full;
    case LIBUSB_SPEED_HIGH: return HostSpeed::high;
    case LIBUSB_SPEED_SUPER: return HostSpeed::super;
    case LIBUSB_SPEED_SUPER_PLUS: return HostSpeed::super_plus;
    default: return HostSpeed::unknown;
  }
}

// Splits into whole seconds and a remainder below one million: 2500000 us becomes 2 s and 500000
// us. A negative time becomes zero, which makes libusb poll without blocking.
timeval to_timeval(std::chrono::microseconds us) {
  if (us.count() < 0) us = std::chrono::microseconds(0);
  return timeval{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
}

// The state that completion callbacks reach. It outlives its endpoint while a request is still in
// the kernel's hands, so a late completion never touches freed memory.
struct EndpointState {
  std::mutex mutex;
  // Outcomes in the order their callbacks ran, waiting for wait() to collect them.
  std::deque<HostCompletion> done;
  // Transfers that libusb accepted and whose callback has not run yet.
  std::unordered_set<libusb_transfer*> pending;
  int completed = 0;       // libusb's "completed" word for handle_events_timeout_completed
  bool abandoned = false;  // the endpoint is gone: callbacks free their own transfers
};

// Travels with one transfer as its user_data. Once the submission is accepted the callback deletes
// it; when it is refused, submit does. Its shared reference is what keeps EndpointState alive
// after the endpoint is gone.
struct Submitted {
  std::shared_ptr<EndpointState> state;
  std::vector<std::uint8_t> buffer;
  bool in;
};

// Runs on whichever thread is handling events for the context, which may be one waiting on another
// endpoint.
void LIBUSB_CALL on_transfer_done(libusb_transfer* t) {
  auto* sub = static_cast<Submitted*>(t->user_data);
  // A reference of its own is needed: deleting sub below may drop the last other one, and the lock
  // must still have a live mutex to release. Being declared before the lock, it is destroyed after
  // it.
  auto state = sub->state;
  std::lock_guard lock(state->mutex);
  state->pending.erase(t);
  if (!state->abandoned) {
    HostCompletion c;
    c.error = transfer_kind(t->status);
    c.length = static_cast<std::uint64_t>(t->actual_length);
    if (sub->in) {
      // The buffer had the requested size; cutting it to what arrived also preserves the partial
      // data of a failed read. If 512 bytes were asked for and 100 came, 100 remain.
      sub->buffer.resize(static_cast<std::size_t>(t->actual_length));
      c.data = std::move(sub->buffer);
    }
    state->done.push_back(std::move(c));
    state->completed = 1;
  }
  delete sub;
  libusb_free_transfer(t);
}

// Turns libusb's callbacks into a queue that a caller can wait on. There is no event thread here:
// callbacks run while some thread handles events, which wait() and the destructor do through
// pump(). The context is shared between endpoints, so one endpoint's pump may also deliver
// another's completions.
class LibusbEndpoint final : public HostEndpoint {
 public:
  LibusbEndpoint(libusb_context* ctx, libusb_device_handle* handle, std::uint8_t address, EndpointKind kind)
      : ctx_(ctx), handle_(handle), address_(address), kind_(kind), state_(std::make_shared<EndpointState>()) {}

  ~LibusbEndpoint() override {
    cancel_pending();
    // Cancelling only asks; a transfer ends when its callback has run. The loop therefore pumps
    // events until nothing is pending, and gives up after about two seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (true) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->pending.empty() || std::chrono::steady_clock::now() >= deadline) {
          // Set under the lock, so each later callback sees it, discards its outcome and still
          // frees its transfer.
          state_->abandoned = true;
          return;
        }
      }
      pump(std::chrono::milliseconds(100));
    }
  }

  std::optional<HostError> submit_read(std::size_t size) override { return submit(nullptr, size, true); }
  std::optional<HostError> submit_write(std::span<const std::uint8_t> data) override {
    return submit(data.data(), data.size(), false);
  }

  // The queue is looked at before the deadline, so a completion already there is returned even
  // with a zero timeout, which never pumps.
  std::optional<HostCompletion> wait(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->done.empty()) {
          auto c = std::move(state_->done.front());
          state_->done.pop_front();
          // Has to fall back to 0 once the queue is empty: libusb returns without waiting while
          // this word is set, and the next wait() would spin until its deadline.
          state_->completed = state_->done.empty() ? 0 : 1;
          return c;
        }
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      // Event handling may return early, for instance after another endpoint's completion, hence
      // the loop with the time that remains. The cast rounds down, so in the last fraction of a
      // millisecond this polls.
      pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
  }

  void cancel_pending() override {
    // Only this endpoint's user frees or abandons transfers, so the copies stay valid here.
    std::vector<libusb_transfer*> copy;
    {
      std::lock_guard lock(state_->mutex);
      copy.assign(state_->pending.begin(), state_->pending.end());
    }
    // Done outside the lock, which the completion callback also needs. The result is ignored,
    // since a transfer that has just finished has nothing left to cancel; cancelled ones arrive
    // through the queue like other completions.
    for (auto* t : copy) libusb_cancel_transfer(t);
  }

  bool clear_halt() override { return libusb_clear_halt(handle_, address_) == 0; }

 private:
  void pump(std::chrono::milliseconds timeout) {
    timeval tv = to_timeval(timeout);
    libusb_handle_events_timeout_completed(ctx_, &tv, &state_->completed);
  }

  std::optional<HostError> submit(const std::uint8_t* out, std::size_t size, bool in) {
    // libusb takes the length as an int, so a larger size could not be passed on intact.
    if (size > static_cast<std::size_t>(INT32_MAX)) return HostError::invalid_argument;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) return HostError::unknown;
    // libusb gets the address of this buffer, so it must be neither moved nor resized until the
    // callback runs.
    auto* sub = new Submitted{state_, {}, in};
    if (in) {
      sub->buffer.resize(size);
    } else {
      sub->buffer.assign(out, out + size);
    }
    bool interrupt = kind_ == EndpointKind::interrupt_in || kind_ == EndpointKind::interrupt_out;
    // Both kinds are filled with timeout 0, meaning no limit in libusb; bounding the wait and
    // cancelling is left to the caller.
    if (interrupt) {
      libusb_fill_interrupt_transfer(t, handle_, address_, sub->buffer.data(), static_cast<int>(size),
                                     on_transfer_done, sub, 0);
    } else {
      libusb_fill_bulk_transfer(t, handle_, address_, sub->buffer.data(), static_cast<int>(size), on_transfer_done,
                                sub, 0);
    }
    // Held across both the submission and the insert. Otherwise a callback on another thread could
    // run in between, find nothing to erase and free the transfer, and the insert would then
    // record a dangling pointer as pending.
    std::lock_guard lock(state_->mutex);
    int rc = libusb_submit_transfer(t);
    if (rc != 0) {
      // A refused transfer never reaches the callback, so both allocations are released here.
      delete sub;
      libusb_free_transfer(t);
      return error_kind(rc);
    }
    state_->pending.insert(t);
    return std::nullopt;
  }

  libusb_context* ctx_;
  libusb_device_handle* handle_;
  std::uint8_t address_;
  EndpointKind kind_;
  std::shared_ptr<EndpointState> state_;
};

// Owns the open handle and closes it when destroyed. Endpoints borrow the handle and the context,
// so they have to be destroyed first.
class LibusbDevice final : public HostDevice {
 public:
  LibusbDevice(libusb_context* ctx, libusb_device_handle* handle) : ctx_(ctx), handle_(handle) {}
  ~LibusbDevice() override { libusb_close(handle_); }

  HostSpeed speed() override { return host_speed(libusb_get_device_speed(libusb_get_device(handle_))); }

  // An unconfigured device answers 0 with success, not an error; open_real_device then looks for a
  // configuration of that value.
  std::expected<std::uint8_t, std::string> active_configuration() override {
    int value = 0;
    if (int rc = libusb_get_configuration(handle_, &value); rc != 0) return std::unexpected(error_text(rc));
    return static_cast<std::uint8_t>(value);
  }

  std::expected<std::vector<HostConfiguration>, std::string> configurations() override {
    libusb_device* dev = libusb_get_device(handle_);
    libusb_device_descriptor dd{};
    if (int rc = libusb_get_device_descriptor(dev, &dd); rc != 0) return std::unexpected(error_text(rc));
    std::vector<HostConfiguration> out;
    for (std::uint8_t i = 0; i < dd.bNumConfigurations; ++i) {
      libusb_config_descriptor* cd = nullptr;
      // One unreadable configuration fails the whole call; the descriptors read before it have
      // already been freed.
      if (int rc = libusb_get_config_descriptor(dev, i, &cd); rc != 0) return std::unexpected(error_text(rc));
      HostConfiguration c;
      c.value = cd->bConfigurationValue;
      for (int n = 0; n < cd->bNumInterfaces; ++n) {
        const libusb_interface& li = cd->interface[n];
        HostInterface hi;
        for (int a = 0; a < li.num_altsetting; ++a) {
          const libusb_interface_descriptor& id = li.altsetting[a];
          hi.number = id.bInterfaceNumber;
          HostAltSetting alt;
          alt.alternate_setting = id.bAlternateSetting;
          for (int e = 0; e < id.bNumEndpoints; ++e) {
            const auto& ed = id.endpoint[e];
            alt.endpoints.push_back({ed.bEndpointAddress, ed.bmAttributes, ed.wMaxPacketSize});
          }
          hi.alt_settings.push_back(std::move(alt));
        }
        // The interface number is known only from an alternate setting, so an entry without one is
        // left out.
        if (li.num_altsetting > 0) c.interfaces.push_back(std::move(hi));
      }
      // The needed fields have been copied by now, so nothing in the result points into libusb's
      // memory.
      libusb_free_config_descriptor(cd);
      out.push_back(std::move(c));
    }
    return out;
  }

  std::expected<void, std::string> claim_interface(std::uint8_t number) override {
    if (int rc = libusb_claim_interface(handle_, number); rc != 0) return std::unexpected(error_text(rc));
    return {};
  }
  void release_interface(std::uint8_t number) override { libusb_release_interface(handle_, number); }

  bool set_alt_setting(std::uint8_t interface, std::uint8_t alt) override {
    return libusb_set_interface_alt_setting(handle_, interface, alt) == 0;
  }

  HostCompletion control(std::uint8_t, const HostControlRequest& req, std::chrono::milliseconds timeout) override {
    // libusb sends control requests to the device itself; the interface was chosen only so that
    // requests go nowhere once the share holds no interface.
    std::vector<std::uint8_t> buffer;
    // Bit 7 set means IN: make room for the answer. For OUT the data is copied, because libusb
    // takes a pointer to writable bytes.
    if (req.request_type & 0x80) {
      buffer.resize(req.length);
    } else {
      buffer.assign(req.data.begin(), req.data.end());
    }
    int rc = libusb_control_transfer(handle_, req.request_type, req.request, req.value, req.index, buffer.data(),
                                     static_cast<std::uint16_t>(buffer.size()), static_cast<unsigned>(timeout.count()));
    HostCompletion c;
    // Negative is an error code; otherwise it is the number of data bytes moved, the setup packet
    // not counted.
    if (rc < 0) {
      c.error = error_kind(rc);
      return c;
    }
    c.length = static_cast<std::uint64_t>(rc);
    if (req.request_type & 0x80) {
      buffer.resize(static_cast<std::size_t>(rc));
      c.data = std::move(buffer);
    }
    return c;
  }

  std::expected<std::unique_ptr<HostEndpoint>, std::string> open_endpoint(std::uint8_t, std::uint8_t address,
                                                                         EndpointKind kind) override {
    // Nothing is sent to the device here, so an address it does not have shows up only when a
    // request is submitted.
    return std::make_unique<LibusbEndpoint>(ctx_, handle_, address, kind);
  }

 private:
  libusb_context* ctx_;
  libusb_device_handle* handle_;
};

class LibusbHost final : public UsbHost {
 public:
  // A constructor cannot return the failure, so the code is kept, and list() and open() report it
  // on each call.
  LibusbHost() { init_rc_ = libusb_init(&ctx_); }

  std::expected<std::vector<HostDeviceInfo>, std::string> list() override {
    if (init_rc_ != 0) return std::unexpected(error_text(init_rc_));
    libusb_device** devices = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &devices);
    // A negative count is an error code, and there is no list to free.
    if (n < 0) return std::unexpected(error_text(static_cast<int>(n)));
    std::vector<HostDeviceInfo> out;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device* dev = devices[i];
      HostDeviceInfo info;
      info.bus = std::to_string(libusb_get_bus_number(dev));
      std::uint8_t ports[8];
      int np = libusb_get_port_numbers(dev, ports, sizeof ports);
      // A root hub has no port chain; its list stays empty.
      if (np > 0) info.ports.assign(ports, ports + np);
      info.address = libusb_get_device_address(dev);
      info.speed = host_speed(libusb_get_device_speed(dev));
      libusb_device_descriptor dd{};
      // When this fails the device is still listed, with a descriptor of zeros.
      if (libusb_get_device_descriptor(dev, &dd) == 0) {
        info.descriptor = {dd.idVendor, dd.idProduct, dd.bcdDevice, dd.bDeviceClass,
                           dd.bDeviceSubClass, dd.bDeviceProtocol, dd.bNumConfigurations};
      }
      // Takes a reference of its own, because freeing the list below drops the list's references.
      // The handle can then be passed to open() after list() has returned.
      info.handle = std::shared_ptr<void>(libusb_ref_device(dev), [](void* d) {
        libusb_unref_device(static_cast<libusb_device*>(d));
      });
      out.push_back(std::move(info));
    }
    libusb_free_device_list(devices, 1);
    return out;
  }

  std::expected<std::unique_ptr<HostDevice>, std::string> open(const HostDeviceInfo& info) override {
    if (init_rc_ != 0) return std::unexpected(error_text(init_rc_));
    libusb_device_handle* handle = nullptr;
    // The handle is cast back to a libusb_device, so info has to come from this class's list().
    if (int rc = libusb_open(static_cast<libusb_device*>(info.handle.get()), &handle); rc != 0) {
      return std::unexpected(error_text(rc));
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);  // not supported everywhere; then nothing to detach
    return std::make_unique<LibusbDevice>(ctx_, handle);
  }

 private:
  libusb_context* ctx_ = nullptr;
  int init_rc_ = 0;
};

}  // namespace

// libusb is initialized on the first call, and a function-local static is constructed once even
// when several threads arrive together.
UsbHost& libusb_host() {
  // Never destroyed: shares may still be ending while the process exits.
  static auto* host = new LibusbHost();
  return *host;
}

}  // namespace qel::usb
