#pragma once
#include <string_view>

namespace qel::runtime {

// A broken invariant of our own ends the whole process at once: carrying on could corrupt the
// user's data, and no lock may be left half-held. Expected failures are error texts instead.
[[noreturn]] void internal_fault(std::string_view what);

}  // namespace qel::runtime
