/*
 * Answers the page's update commands, each in a spawned coroutine that replies through the call's
 * responder. A check reads manifests from the configured endpoints and stores a newer release as
 * an `Update` resource, whose id the later commands must pass back. A download fetches the package
 * named by that stored manifest and verifies its signature, then either keeps the bytes in the
 * `Update` for a later install or installs them at once. Installing replaces the running program's
 * executable on disk. The settings are validated once, when the plugin is made.
 */
#include "shell/updater_plugin.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <mutex>

#include "lib/args.hpp"
#include "runtime/runtime.hpp"
#include "shell/https_get.hpp"
#include "shell/minisign.hpp"
#include "shell/replace_file.hpp"
#include "shell/shell.hpp"
#include "shell/update_manifest.hpp"
#include "shell/version.hpp"

namespace qel::shell {

namespace {

namespace asio = boost::asio;
using lib::CommandResult;

// Body limits in bytes handed to the HTTPS requests: 1 MiB for a manifest and 1 GiB for a package.
// Both kinds of body are collected whole in memory.
constexpr std::uint64_t manifest_limit = 1 << 20;
constexpr std::uint64_t package_limit = 1ull << 30;
constexpr std::chrono::milliseconds default_timeout{30000};

// A newer release the page holds by resource id until it installs or releases it.
struct Update {
  std::string current_version;
  UpdateManifest manifest;
  // Guards `package` alone, since downloads and installs of one update can overlap. The version
  // and manifest are filled in before the resource gets its id and are only read afterwards.
  std::mutex mutex;
  std::optional<std::string> package;  // downloaded and verified
};

// The endpoints stand in the order in which a check tries them.
struct Settings {
  std::vector<std::string> endpoints;
  MinisignPublicKey key;
};

// A page callback that receives progress messages; the page passes a callback id or its
// channel form "__CHANNEL__:<id>".
std::expected<std::optional<std::uint32_t>, std::string> channel_arg(const lib::ArgReader& args,
                                                                     const lib::Payload& payload) {
  // There are three outcomes: an error for a malformed value, an empty optional when the page
  // wants no progress (missing or null), or the id. Both 7 and "__CHANNEL__:7" give 7.
  auto raw = payload.member("onEvent");
  if (!raw) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*raw, ec);
  if (!ec && v.is_null()) return std::nullopt;
  if (!ec && v.is_uint64() && v.get_uint64() <= UINT32_MAX) return static_cast<std::uint32_t>(v.get_uint64());
  // Boost.JSON's parser stores an integer that fits as int64, so a plain 7 arrives in this branch.
  if (!ec && v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= UINT32_MAX)
    return static_cast<std::uint32_t>(v.get_int64());
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!ec && v.is_string() && v.get_string().starts_with(prefix)) {
    std::string_view id = std::string_view(v.get_string()).substr(prefix.size());
    // UINT32_MAX, 4294967295, has ten digits. With at most ten digits `stoull` cannot overflow and
    // throw; 9999999999 passes here and is refused by the range check below.
    if (!id.empty() && id.size() <= 10 && id.find_first_not_of("0123456789") == std::string_view::npos) {
      auto n = std::stoull(std::string(id));
      if (n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
    }
  }
  return std::unexpected(args.fail("onEvent", "invalid type: expected a channel"));
}

// A missing or null timeout means 30 seconds. Larger values are cut to one day, 86400000 ms, which
// also keeps the unsigned argument within the signed range of milliseconds.
std::expected<std::chrono::milliseconds, std::string> timeout_arg(const lib::ArgReader& args, const lib::Payload& payload) {
  auto raw = payload.member("timeout");
  if (!raw || *raw == "null") return default_timeout;
  auto ms = args.unsigned_int("timeout");
  if (!ms) return std::unexpected(ms.error());
  return std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 24ull * 3600 * 1000));
}

// Returns the package bytes unverified, so the caller must check the signature before using them.
// The shared pointers are taken by value to keep the shell and the update alive while the
// coroutine is suspended, even if the page releases the resource meanwhile.
asio::awaitable<std::expected<std::string, std::string>> download_package(std::shared_ptr<Shell> shell,
                                                                          std::shared_ptr<Update> update,
                                                                          std::optional<std::uint32_t> channel,
                                                                          std::chrono::milliseconds timeout) {
  auto progress = [shell, channel](boost::json::object message) {
    if (channel) shell->send_to_callback(*channel, message);
  };
  std::string package;
  HttpsGet get;
  get.url = update->manifest.url;
  get.timeout = timeout;
  get.body_limit = package_limit;
  get.accept = "application/octet-stream";
  get.on_head = [&](const HttpsResponse& head) {
    // Integer division keeps the status class: 206 gives 2 and goes on, 404 gives 4 and sends no
    // "Started" event.
    if (head.status / 100 != 2) return;
    boost::json::object data;
    data["contentLength"] = head.content_length ? boost::json::value(*head.content_length) : boost::json::value(nullptr);
    progress({{"event", "Started"}, {"data", std::move(data)}});
    // The declared length is only a hint for reserving memory. It is ignored above the limit, so
    // that a huge header value cannot force a huge allocation, and without it the string grows
    // chunk by chunk.
    if (head.content_length && *head.content_length <= package_limit) package.reserve(*head.content_length);
  };
  // `package` and `progress` are captured by reference; both live in this coroutine's frame, which
  // outlasts the awaited request. The body of an error answer is collected too, and dropped by the
  // status check below.
  get.on_body = [&](std::string_view chunk) {
    package.append(chunk);
    progress({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
  };
  auto response = co_await https_get(std::move(get));
  if (!response) co_return std::unexpected(response.error());
  if (response->status / 100 != 2)
    co_return std::unexpected("the update server answered the download with status " + std::to_string(response->status));
  // "Finished" means that the bytes have arrived. The signature check and any install still
  // follow, so success is known only from the command's own answer.
  progress({{"event", "Finished"}});
  co_return package;
}

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(Settings settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "updater"; }

  // Returns true once a command is recognised, also when a bad argument has already been answered
  // with an error, and false without answering for an unknown command. Arguments are read before
  // anything is spawned; the coroutines receive their own copies of the settings and the
  // responder.
  bool handle(Shell& shell, PluginCall& call) override {
    lib::ArgReader args(call.command, call.args);
    auto self = shell.shared_from_this();
    if (call.command == "check") {
      auto timeout = timeout_arg(args, call.args);
      if (!timeout) return answer(call.respond, std::unexpected(timeout.error())), true;
      runtime::spawn(check(self, settings_, *timeout, call.respond));
      return true;
    }
    if (call.command == "download" || call.command == "download_and_install") {
      auto rid = args.unsigned_int("rid");
      if (!rid) return answer(call.respond, std::unexpected(rid.error())), true;
      auto update = find(shell, *rid);
      if (!update) return answer(call.respond, std::unexpected(update.error())), true;
      auto channel = channel_arg(args, call.args);
      if (!channel) return answer(call.respond, std::unexpected(channel.error())), true;
      auto timeout = timeout_arg(args, call.args);
      if (!timeout) return answer(call.respond, std::unexpected(timeout.error())), true;
      runtime::spawn(download(self, settings_.key, *update, *channel, *timeout, call.command == "download_and_install",
                              call.respond));
      return true;
    }
    if (call.command == "install") {
      auto rid = args.unsigned_int("rid");
      if (!rid) return answer(call.respond, std::unexpected(rid.error())), true;
      auto update = find(shell, *rid);
      if (!update) return answer(call.respond, std::unexpected(update.error())), true;
      runtime::spawn(install_downloaded(self, *update, call.respond));
      return true;
    }
    return false;
  }

 private:
  static std::expected<std::shared_ptr<Update>, std::string> find(Shell& shell, std::uint64_t rid) {
    // The range is checked before the cast, because 4294967296 would otherwise be cut to 0 and
    // could name another resource.
    auto update = rid <= UINT32_MAX ? shell.resources().get<Update>(static_cast<std::uint32_t>(rid)) : nullptr;
    if (!update) return std::unexpected("resource id " + std::to_string(rid) + " is invalid");
    return update;
  }

  // Tries the endpoints in order. A failed request or a status outside 2xx moves on to the next
  // one, and the last such error is answered if none is left. The first 2xx answer decides: a
  // malformed manifest ends the check with an error even if more endpoints follow.
  static asio::awaitable<void> check(std::shared_ptr<Shell> shell, Settings settings, std::chrono::milliseconds timeout,
                                     lib::Responder respond) {
    std::string last_error = "the updater has no endpoint";
    for (const auto& endpoint : settings.endpoints) {
      // Declared inside the loop so that the text of a failed endpoint's answer is not joined to
      // the next manifest.
      std::string body;
      HttpsGet get;
      get.url = endpoint;
      get.timeout = timeout;
      get.body_limit = manifest_limit;
      get.accept = "application/json";
      get.on_body = [&body](std::string_view chunk) { body.append(chunk); };
      auto response = co_await https_get(std::move(get));
      if (!response) {
        last_error = response.error();
        continue;
      }
      // No content: the server knows of nothing newer.
      if (response->status == 204) co_return answer(respond, boost::json::value(nullptr));
      if (response->status / 100 != 2) {
        last_error = "the update server answered with status " + std::to_string(response->status);
        continue;
      }
      const auto& current = shell->context().version;
      auto offer = offered_update(body, current);
      if (!offer) co_return answer(respond, std::unexpected(offer.error()));
      if (!offer->update) {
        // Up to date as far as this build goes; the reason is kept for whoever runs it from a terminal.
        if (!offer->skipped.empty()) std::fprintf(stderr, "qel: update check: %s\n", offer->skipped.c_str());
        co_return answer(respond, boost::json::value(nullptr));
      }
      auto update = std::make_shared<Update>();
      update->current_version = current;
      update->manifest = std::move(*offer->update);
      boost::json::object record;
      // The page gets the id and the fields to display, but neither the URL nor the signature.
      // Later commands take those from the stored manifest.
      record["rid"] = shell->resources().add(update);
      record["currentVersion"] = current;
      record["version"] = update->manifest.version;
      record["date"] = update->manifest.pub_date ? boost::json::value(*update->manifest.pub_date) : nullptr;
      record["body"] = update->manifest.notes ? boost::json::value(*update->manifest.notes) : nullptr;
      co_return answer(respond, boost::json::value(std::move(record)));
    }
    answer(respond, std::unexpected(last_error));
  }

  // With `and_install` the verified bytes go straight to `install` and are not stored in the
  // update, so a later separate install does not find them there.
  static asio::awaitable<void> download(std::shared_ptr<Shell> shell, MinisignPublicKey key,
                                        std::shared_ptr<Update> update, std::optional<std::uint32_t> channel,
                                        std::chrono::milliseconds timeout, bool and_install, lib::Responder respond) {
    auto package = co_await download_package(shell, update, channel, timeout);
    if (!package) co_return answer(respond, std::unexpected(package.error()));
    // Nothing is installed, or kept, unless the signature holds.
    if (auto ok = verify_minisign(key, update->manifest.signature, *package); !ok)
      co_return answer(respond, std::unexpected("the update package's signature is invalid: " + ok.error()));
    if (!and_install) {
      // Taken after the last suspension on this path, so the lock is not held across a `co_await`.
      std::lock_guard lock(update->mutex);
      update->package = std::move(*package);
      co_return answer(respond, boost::json::value(nullptr));
    }
    co_return answer(respond, co_await install(shell, std::move(*package)));
  }

  // Copies the package under the lock and releases it before the install is awaited. The update
  // keeps its own bytes, so a failed install can be tried again without another download.
  static asio::awaitable<void> install_downloaded(std::shared_ptr<Shell> shell, std::shared_ptr<Update> update,
                                                  lib::Responder respond) {
    std::optional<std::string> package;
    {
      std::lock_guard lock(update->mutex);
      package = update->package;
    }
    if (!package) co_return answer(respond, std::unexpected(std::string("the update has not been downloaded")));
    co_return answer(respond, co_await install(shell, std::move(*package)));
  }

  // Hands the bytes over unchanged, without unpacking, so the package must be the executable
  // itself. Both callers pass only bytes whose signature has been verified. The file work runs
  // through `runtime::blocking` so as not to hold up the coroutine's thread, and success answers
  // null without restarting the program.
  static asio::awaitable<CommandResult> install(std::shared_ptr<Shell> shell, std::string package) {
    auto target = shell->process().executable;
    // A named job, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto job = [target, package = std::move(package)]() { return replace_file_atomically(target, package); };
    auto done = co_await runtime::blocking(std::move(job));
    if (!done) co_return std::unexpected("the update could not be installed: " + done.error());
    co_return boost::json::value(nullptr);
  }

  Settings settings_;
};

}  // namespace

// One bad endpoint refuses the whole section instead of being skipped, so a configuration mistake
// shows when the plugin is made and not at a later check.
std::expected<std::unique_ptr<Plugin>, std::string> make_updater_plugin(const lib::Context& context) {
  auto* section = context.plugins.if_contains("updater");
  if (!section || !section->is_object()) return std::unexpected(std::string("the updater settings are not an object"));
  const auto& o = section->get_object();
  Settings settings;
  auto* endpoints = o.if_contains("endpoints");
  if (!endpoints || !endpoints->is_array() || endpoints->get_array().empty())
    return std::unexpected(std::string("the updater settings have no `endpoints`"));
  for (const auto& e : endpoints->get_array()) {
    if (!e.is_string() || !parse_https_url(e.get_string()))
      return std::unexpected(std::string("the updater's endpoints must be https addresses"));
    settings.endpoints.emplace_back(e.get_string());
  }
  auto* pubkey = o.if_contains("pubkey");
  if (!pubkey || !pubkey->is_string()) return std::unexpected(std::string("the updater settings have no `pubkey`"));
  // The setting is Base64 around the text that the minisign parser reads, hence two separate
  // errors: one for the encoding, one for the key inside.
  auto file = base64_decode(pubkey->get_string());
  if (!file) return std::unexpected(std::string("the updater's pubkey is not valid Base64"));
  auto key = parse_minisign_public_key(*file);
  if (!key) return std::unexpected("the updater's pubkey is invalid: " + key.error());
  settings.key = *key;
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace qel::shell
