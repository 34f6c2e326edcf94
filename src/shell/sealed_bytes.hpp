#pragma once
// Bytes handed between the program and its web process as a sealed memory file: written once,
// then sealed so that neither side can change, grow or shrink it while the other reads it. The
// receiver trusts nothing it is handed: an fd of another kind, an unsealed one or one of another
// size than the message says is refused. Plain C++ over the C library: the web-process module
// builds this file too.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qel::shell {

// A new sealed memory file holding `bytes`; the caller owns the descriptor.
std::expected<int, std::string> sealed_copy(std::span<const std::uint8_t> bytes);

// Whether `fd` is a sealed memory file of exactly `length` bytes.
std::expected<void, std::string> check_sealed(int fd, std::size_t length);

// The `length` bytes of the sealed memory file `fd`, after the checks above.
std::expected<std::vector<std::uint8_t>, std::string> read_sealed(int fd, std::size_t length);

}  // namespace qel::shell
