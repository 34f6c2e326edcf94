/*
 * Fills one growing buffer from a GLib stream in bounded steps.
 */
#include "shell/gtk/read_stream.hpp"

#include <algorithm>

namespace qel::shell::gtk {

lib::Bytes read_at_most(GInputStream* stream, std::size_t limit) {
  lib::Bytes out;
  constexpr std::size_t step = 1 << 20;
  while (out.size() < limit) {
    std::size_t at = out.size();
    std::size_t want = std::min(step, limit - at);
    out.resize(at + want);
    gsize got = 0;
    gboolean ok = g_input_stream_read_all(stream, out.data() + at, want, &got, nullptr, nullptr);
    // Drops the unfilled tail; after an error, got still counts the bytes read before it.
    out.resize(at + got);
    if (!ok || got < want) break;
  }
  return out;
}

}  // namespace qel::shell::gtk
