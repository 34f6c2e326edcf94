// A request's body is read up to what is wanted and no further.

#include <gtest/gtest.h>

#include <string>

#include "shell/gtk/read_stream.hpp"

namespace {

TEST(ReadAtMost, StopsAtTheLimitOrTheEndWhicheverComesFirst) {
  constexpr std::size_t MiB = 1 << 20;
  struct Case {
    std::size_t size, limit, read;
  } cases[] = {
      {0, 4 * MiB + 1, 0},           {3, 4 * MiB + 1, 3},           {4 * MiB, 4 * MiB + 1, 4 * MiB},
      {4 * MiB + 1, 4 * MiB + 1, 4 * MiB + 1}, {64 * MiB, 4 * MiB + 1, 4 * MiB + 1}, {5, 2, 2},
  };
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    auto got = qel::shell::gtk::read_at_most(stream, c.limit);
    ASSERT_EQ(got.size(), c.read) << c.size << " " << c.limit;
    EXPECT_EQ(std::string(got.begin(), got.end()), body.substr(0, c.read)) << c.size;
    // The stream is where the reading stopped: nothing past the limit was taken from it.
    EXPECT_EQ(static_cast<std::size_t>(g_seekable_tell(G_SEEKABLE(stream))), c.read) << c.size << " " << c.limit;
    g_object_unref(stream);
  }
}

}  // namespace
