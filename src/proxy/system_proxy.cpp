/*
 * Gathers the environment's and the desktop's proxy settings into one value and renders it as
 * JSON.
 */
#include "proxy/system_proxy.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qel::proxy {

boost::json::value to_json(const SystemProxy& proxy) {
  boost::json::object o;
  o["enabled"] = proxy.enabled;
  boost::json::array bypass;
  for (const auto& host : proxy.bypass) bypass.emplace_back(host);
  o["bypass"] = std::move(bypass);
  return o;
}

SystemProxy detect_system_proxy() {
  SystemProxy proxy;
  // Both readers only add, so neither undoes what the other enabled.
  read_environment(proxy);
  read_desktop_settings(proxy);
  return proxy;
}

}  // namespace qel::proxy
