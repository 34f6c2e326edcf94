// Bytes between the program and its web process as sealed memory files: what is written comes
// back exactly, and what the other side might hand over instead is refused before it is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "shell/sealed_bytes.hpp"

namespace qel::shell {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  return v;
}

TEST(SealedBytes, WhatIsWrittenIsReadBackExactlyAndCannotChange) {
  for (std::size_t n : {std::size_t{1}, std::size_t{4095}, std::size_t{4 * 1024 * 1024 + 1}}) {
    auto data = pattern(n);
    auto fd = sealed_copy(data);
    ASSERT_TRUE(fd) << fd.error();
    auto back = read_sealed(*fd, n);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, data) << n;
    // Neither side can change the bytes under the other: no writes, no growing or shrinking.
    EXPECT_EQ(::pwrite(*fd, "x", 1, 0), -1);
    EXPECT_EQ(::ftruncate(*fd, 0), -1);
    EXPECT_EQ(::mmap(nullptr, n, PROT_WRITE, MAP_SHARED, *fd, 0), MAP_FAILED);
    ::close(*fd);
  }
}

TEST(SealedBytes, AnythingElseIsRefusedBeforeItIsRead) {
  auto data = pattern(100);
  auto sealed = sealed_copy(data);
  ASSERT_TRUE(sealed);
  // A memory file that its sender could still shrink under the reader.
  int unsealed = ::memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(::write(unsealed, data.data(), data.size()), 100);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  char path[] = "/tmp/qel-sealed-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_EQ(::write(file, data.data(), data.size()), 100);
  ::unlink(path);

  struct Case {
    const char* what;
    int fd;
    std::size_t length;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"a size other than announced", *sealed, 99, "not of the announced size"},
                                         {"a larger size than it has", *sealed, 101, "not of the announced size"},
                                         {"an unsealed memory file", unsealed, 100, "not sealed"},
                                         {"a plain file", file, 100, "not sealed"},
                                         {"a pipe", pipe_fds[0], 100, "not a memory file"},
                                         {"no descriptor", -1, 100, "not a memory file"}}) {
    auto r = read_sealed(c.fd, c.length);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  for (int fd : {*sealed, unsealed, pipe_fds[0], pipe_fds[1], file}) ::close(fd);
}

}  // namespace
}  // namespace qel::shell
