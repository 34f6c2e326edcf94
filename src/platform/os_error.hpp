#pragma once
// System errors as the user reads them: the system's own message and its code.

#include <string>

namespace qel::platform {

// "<message> (os error <code>)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);
// The same for the calling thread's current errno.
std::string last_os_error();

}  // namespace qel::platform
