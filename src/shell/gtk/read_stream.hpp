#pragma once
// Reading a request's body without taking more of it than is wanted.

#include <gio/gio.h>

#include <cstddef>

#include "lib/args.hpp"

namespace qel::shell::gtk {

// The stream's bytes up to its end or up to `limit`, whichever comes first; nothing past `limit`
// is read. A read that fails ends what is read.
lib::Bytes read_at_most(GInputStream* stream, std::size_t limit);

}  // namespace qel::shell::gtk
