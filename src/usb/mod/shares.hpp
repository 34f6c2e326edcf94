#pragma once
// The registry of running USB shares, keyed by share session id.

#include <map>
#include <mutex>
#include <string>

namespace qel::usb {

struct ShareEntry {};

struct Shares {
  std::mutex mutex;
  std::map<std::string, ShareEntry> entries;
};

}  // namespace qel::usb
