/*
 * Implements the usb_* commands over the Shares registry in the application state. Sharing runs in
 * a fixed order: check the bus id, fetch the token, obtain the device, build the tunnel address,
 * then register the share and spawn its session task. An error in a step before registration
 * returns early and adds no entry. Listing devices, looking up the token and opening a real device
 * go through runtime::blocking, while stopping and listing shares only touch the registry.
 */
#include "usb/mod/commands.hpp"

#include <boost/json/array.hpp>

#include "credentials/secret_lookup.hpp"
#include "runtime/runtime.hpp"
#include "usb/backend/emulated_device.hpp"
#include "usb/backend/real_device.hpp"
#include "usb/mod/device_list.hpp"
#include "usb/mod/shares.hpp"
#include "usb/mod/tunnel_session.hpp"
#include "usb/mod/tunnel_url.hpp"

namespace qel::usb {

namespace asio = boost::asio;
namespace json = boost::json;
using lib::CommandContext;
using lib::CommandResult;

namespace {

constexpr const char* sysfs_usb_devices = "/sys/bus/usb/devices";

asio::awaitable<CommandResult> usb_devices(CommandContext& ctx) {
  // The ids are copied out here, so the blocking job never touches the registry.
  auto shared = ctx.app.state().get<Shares>().bus_ids();
  const bool with_emulated = emulated_device_enabled();
  // Jobs are named locals, never temporaries inside the co_await: g++ 12 copies such a temporary
  // into the coroutine frame bytewise, which breaks captured strings and vectors.
  auto listing = [shared = std::move(shared), with_emulated] {
    return list_usb_devices(libusb_host(), sysfs_usb_devices, shared, with_emulated);
  };
  auto rows = co_await runtime::blocking(std::move(listing));
  if (!rows) co_return std::unexpected(rows.error());
  co_return json::value(std::move(*rows));
}

asio::awaitable<CommandResult> usb_share(CommandContext& ctx) {
  QEL_CO_ARG(address_id, ctx.args.text("addressId"));
  QEL_CO_ARG(base_url, ctx.args.text("baseUrl"));
  QEL_CO_ARG(session_id, ctx.args.text("sessionId"));
  QEL_CO_ARG(bus_id, ctx.args.text("busId"));
  auto& shares = ctx.app.state().get<Shares>();

  if (shares.uses_bus_id(bus_id)) co_return std::unexpected(std::string("This device is already shared."));

  // The credential store may wait on the keyring or the disk: never on a worker.
  auto lookup = [account = address_id + ".token"] { return credentials::secret_lookup(account); };
  auto token = co_await runtime::blocking(std::move(lookup));
  if (!token) co_return std::unexpected(token.error());
  // The lookup can succeed and still hold no token, which is a separate case from the error above.
  if (!*token) co_return std::unexpected(std::string("This machine needs pairing again."));

  std::shared_ptr<UsbDevice> device;
  if (bus_id == emulated_bus_id) {
    device = std::make_shared<EmulatedLoopbackDevice>(bus_id);
  } else {
    // Captured by copy because bus_id is needed again for the entry and the session.
    auto open = [bus_id] { return open_real_device(bus_id); };
    auto opened = co_await runtime::blocking(std::move(open));
    if (!opened) co_return std::unexpected(opened.error());
    device = std::move(*opened);
  }
  // From here on a failure lets go of the device, which closes it.

  auto address = tunnel_url(base_url, session_id);
  if (!address) co_return std::unexpected(address.error());

  auto [sender, signal] = make_stop_signal();
  const auto share = shares.next_share();
  // Registered before the task is spawned, so a stop that comes at once finds the entry. The same
  // number goes to the entry and the session, which lets Shares::remove tell this share from a
  // later one under the same session id.
  shares.insert(session_id, ShareEntry{std::move(sender), bus_id, address_id, share});
  runtime::spawn(share_session_task(ShareSession{std::move(*address), std::move(**token), bus_id, std::move(device),
                                                 session_id, std::move(signal), ctx.app_owner, share}));
  co_return json::value(nullptr);
}

CommandResult usb_stop(CommandContext& ctx) {
  QEL_ARG(session_id, ctx.args.text("sessionId"));
  // Only signals the share; the entry stays in the registry, so usb_shares lists it until it is
  // removed.
  ctx.app.state().get<Shares>().stop(session_id);
  return json::value(nullptr);
}

CommandResult usb_shares(CommandContext& ctx) {
  json::array rows;
  for (const auto& info : ctx.app.state().get<Shares>().list()) rows.push_back(info.to_json());
  return json::value(std::move(rows));
}

}  // namespace

void add_usb_commands(lib::CommandTable& table) {
  lib::add_task_command(table, "usb_devices", usb_devices);
  lib::add_task_command(table, "usb_share", usb_share);
  lib::add_main_command(table, "usb_stop", usb_stop);
  lib::add_main_command(table, "usb_shares", usb_shares);
}

}  // namespace qel::usb
