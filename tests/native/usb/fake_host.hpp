/*
 * Stands in for USB hardware with in-memory state that a test fills before a call and reads
 * afterwards. FakeHost::add makes a device entry and its FakeDeviceState; open wraps that state in
 * a FakeDevice, and open_endpoint wraps the per-address FakeEndpointState in a FakeEndpoint. The
 * states are shared, so they outlive the objects handed to the code under test, and an endpoint
 * opened again finds the same queue and counters. A transfer is a submit followed by wait, which
 * takes the oldest entry of the ready queue; cancel_pending answers through that same queue.
 */
#pragma once
// A scripted USB host access layer: devices, configurations and endpoint behaviour are set by
// each test, and every call that would reach hardware is recorded.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "usb/backend/host_layer.hpp"

namespace qel::usb::test {

struct FakeEndpointState {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::size_t> reads;                  // sizes of submitted reads
  std::vector<std::vector<std::uint8_t>> writes;   // data of submitted writes
  std::deque<HostCompletion> ready;                // completions the endpoint hands out in order
  bool hold = false;                               // complete nothing until cancelled
  std::vector<std::uint8_t> partial;               // what a cancelled read had received
  bool ignore_cancel = false;                      // a cancellation that never completes
  int cancels = 0;
  int clear_halts = 0;
  bool clear_halt_ok = true;
  std::optional<HostError> submit_error;
};

class FakeEndpoint final : public HostEndpoint {
 public:
  explicit FakeEndpoint(std::shared_ptr<FakeEndpointState> s) : s_(std::move(s)) {}
  // A read never completes by itself: wait has an answer once a test has queued one or a cancel
  // has added its own. The size is recorded even when submit_error refuses the read.
  std::optional<HostError> submit_read(std::size_t size) override {
    std::lock_guard l(s_->mutex);
    s_->reads.push_back(size);
    return s_->submit_error;
  }
  std::optional<HostError> submit_write(std::span<const std::uint8_t> data) override {
    std::lock_guard l(s_->mutex);
    s_->writes.emplace_back(data.begin(), data.end());
    // A write completes at once with its full size, so 700 bytes give a completion of length 700.
    // If the test has already queued an entry, that entry answers the write instead.
    if (!s_->submit_error && !s_->hold && s_->ready.empty()) s_->ready.push_back({std::nullopt, {}, data.size()});
    return s_->submit_error;
  }
  std::optional<HostCompletion> wait(std::chrono::milliseconds timeout) override {
    std::unique_lock l(s_->mutex);
    // The predicate is tested before sleeping, so an entry queued before the call returns without
    // delay. Tests that push into ready directly don't notify cv, so they must push before the
    // transfer starts.
    if (!s_->cv.wait_for(l, timeout, [&] { return !s_->ready.empty(); })) return std::nullopt;
    auto c = std::move(s_->ready.front());
    s_->ready.pop_front();
    return c;
  }
  void cancel_pending() override {
    std::lock_guard l(s_->mutex);
    ++s_->cancels;
    // The attempt is counted but nothing is queued, so with an empty queue the next wait runs to
    // its timeout.
    if (s_->ignore_cancel) return;
    HostCompletion c{HostError::cancelled, s_->partial, s_->partial.size()};
    s_->ready.push_back(std::move(c));
    s_->cv.notify_all();
  }
  bool clear_halt() override {
    std::lock_guard l(s_->mutex);
    ++s_->clear_halts;
    return s_->clear_halt_ok;
  }

 private:
  std::shared_ptr<FakeEndpointState> s_;
};

struct ControlCall {
  std::uint8_t interface;
  std::uint8_t request_type, request;
  std::uint16_t value, index, length;
  std::vector<std::uint8_t> data;
  std::chrono::milliseconds timeout;
};

struct FakeDeviceState {
  std::mutex mutex;
  HostSpeed speed = HostSpeed::high;
  std::expected<std::uint8_t, std::string> active = 1;
  std::vector<HostConfiguration> configs;
  std::map<std::uint8_t, std::string> claim_errors;
  std::set<std::uint8_t> claimed;
  std::vector<std::uint8_t> released;
  // Pairs of interface and alternate setting, recorded even when alt_ok makes the call fail.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> alt_calls;
  bool alt_ok = true;
  std::vector<ControlCall> control_calls;
  // Bit 7 of request_type marks device-to-host: length 18 then returns 18 bytes of 0xAB. In the
  // other direction no data comes back, but the full length is reported as sent.
  std::function<HostCompletion(const ControlCall&)> control_answer = [](const ControlCall& c) {
    HostCompletion done;
    if (c.request_type & 0x80) done.data.assign(c.length, 0xAB);
    done.length = c.length;
    return done;
  };
  std::map<std::uint8_t, std::shared_ptr<FakeEndpointState>> endpoints;  // by address
  std::map<std::uint8_t, int> opens;                                     // opens per address
  bool closed = false;

  // Creates the state on first use, so a test can queue completions before the endpoint is opened.
  // It takes no lock, because open_endpoint calls it with the non-recursive mutex held and a
  // second lock would deadlock.
  std::shared_ptr<FakeEndpointState> endpoint(std::uint8_t address) {
    auto& e = endpoints[address];
    if (!e) e = std::make_shared<FakeEndpointState>();
    return e;
  }
};

class FakeDevice final : public HostDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeDeviceState> s) : s_(std::move(s)) {}
  // Destroying the device object is what counts as closing it.
  ~FakeDevice() override { s_->closed = true; }
  HostSpeed speed() override { return s_->speed; }
  std::expected<std::uint8_t, std::string> active_configuration() override { return s_->active; }
  std::expected<std::vector<HostConfiguration>, std::string> configurations() override { return s_->configs; }
  std::expected<void, std::string> claim_interface(std::uint8_t n) override {
    if (auto it = s_->claim_errors.find(n); it != s_->claim_errors.end()) return std::unexpected(it->second);
    s_->claimed.insert(n);
    return {};
  }
  void release_interface(std::uint8_t n) override {
    s_->claimed.erase(n);
    s_->released.push_back(n);
  }
  bool set_alt_setting(std::uint8_t i, std::uint8_t a) override {
    s_->alt_calls.emplace_back(i, a);
    return s_->alt_ok;
  }
  HostCompletion control(std::uint8_t i, const HostControlRequest& r, std::chrono::milliseconds t) override {
    ControlCall c{i, r.request_type, r.request, r.value, r.index, r.length, {r.data.begin(), r.data.end()}, t};
    {
      std::lock_guard l(s_->mutex);
      s_->control_calls.push_back(c);
    }
    // Runs after the lock is dropped, so a test's answer function can lock the same mutex without
    // deadlock.
    return s_->control_answer(c);
  }
  std::expected<std::unique_ptr<HostEndpoint>, std::string> open_endpoint(std::uint8_t, std::uint8_t address,
                                                                         EndpointKind) override {
    std::lock_guard l(s_->mutex);
    ++s_->opens[address];
    return std::make_unique<FakeEndpoint>(s_->endpoint(address));
  }

 private:
  std::shared_ptr<FakeDeviceState> s_;
};

class FakeHost final : public UsbHost {
 public:
  std::vector<HostDeviceInfo> devices;
  std::optional<std::string> list_error;
  std::optional<std::string> open_error;
  std::vector<std::shared_ptr<FakeDeviceState>> states;  // parallel to devices
  std::vector<std::size_t> opened;                       // indexes of opened devices

  std::shared_ptr<FakeDeviceState> add(std::string bus, std::vector<std::uint8_t> ports) {
    HostDeviceInfo info;
    info.bus = std::move(bus);
    info.ports = std::move(ports);
    info.address = 7;
    info.speed = HostSpeed::full;
    info.descriptor = {0x1234, 0x5678, 0x0102, 0xEF, 0x02, 0x01, 1};
    // Holds the entry's index, taken before the push, so the first device gets 0. Copies of the
    // info returned by list share this handle, which lets open find the matching state.
    info.handle = std::make_shared<std::size_t>(devices.size());
    devices.push_back(std::move(info));
    states.push_back(std::make_shared<FakeDeviceState>());
    return states.back();
  }
  std::expected<std::vector<HostDeviceInfo>, std::string> list() override {
    if (list_error) return std::unexpected(*list_error);
    return devices;
  }
  std::expected<std::unique_ptr<HostDevice>, std::string> open(const HostDeviceInfo& info) override {
    if (open_error) return std::unexpected(*open_error);
    auto index = *static_cast<std::size_t*>(info.handle.get());
    // Reached only when open_error is unset, so failed opens aren't listed.
    opened.push_back(index);
    return std::make_unique<FakeDevice>(states[index]);
  }
};

}  // namespace qel::usb::test
