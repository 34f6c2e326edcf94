#pragma once
// Whether this computer routes web traffic through a proxy, and which hosts bypass it. The page
// warns when a daemon's address would go through the proxy. Only reports; changes nothing.

#include <boost/json/value.hpp>
#include <string>
#include <vector>

namespace qel::proxy {

struct SystemProxy {
  bool enabled = false;
  // In the order found: the environment's items first, then the desktop's; duplicates stay.
  std::vector<std::string> bypass;
};

boost::json::value to_json(const SystemProxy& proxy);

// The conventional variables: "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" enable,
// "no_proxy" then "NO_PROXY" list the bypass. Names are case-sensitive on this system.
void read_environment(SystemProxy& proxy);

// The desktop's own proxy settings (GSettings `org.gnome.system.proxy`), when that schema is
// installed: mode "manual" or "auto" enables, `ignore-hosts` adds to the bypass. Adds nothing
// when they cannot be read.
void read_desktop_settings(SystemProxy& proxy);

// Both sources, in order. Never fails.
SystemProxy detect_system_proxy();

}  // namespace qel::proxy
