#pragma once
// A file descriptor that closes itself, and the read and write loops every command shares.

#include <expected>
#include <span>
#include <string>
#include <utility>

namespace qel::transfers {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the error is the system's text, with errno left as open set it.
std::expected<FileHandle, std::string> open_file(const char* path, int flags, unsigned mode = 0666);

// Reads until `buf` is full; "failed to fill whole buffer" when the file ends first.
std::expected<void, std::string> read_exact(int fd, std::span<unsigned char> buf);
// Reads what is there, up to `buf.size()`; 0 at the end of the file. Interrupted reads repeat.
std::expected<std::size_t, std::string> read_some(int fd, std::span<unsigned char> buf);
// Writes all of `data`; "failed to write whole buffer" when a write accepts nothing.
std::expected<void, std::string> write_all(int fd, std::span<const unsigned char> data);

}  // namespace qel::transfers
