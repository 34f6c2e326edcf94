#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace qel::platform {

std::string os_error_text(int code) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* message = ::strerror_r(code, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace qel::platform
