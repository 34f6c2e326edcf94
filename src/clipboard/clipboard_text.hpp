#pragma once
// The text on the desktop's clipboard, read on the toolkit's main thread.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qel::clipboard {

inline constexpr std::string_view failure_prefix = "Could not read the clipboard: ";
inline constexpr std::string_view held_cause =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view missing_text_cause =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view conversion_cause =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";

// How long the main thread waits in all for the clipboard's owner to hand over its text. The
// clipboard's owner is another program that answers asynchronously; the window's events keep
// being served during the wait, but the calling command holds its caller, so the bound stays
// short. An owner that has not answered by then counts as holding the clipboard. Reading takes up
// to two round trips to the owner through the X server (one per text target), which a busy
// desktop has been seen to stretch past 50 ms for a healthy owner, so the bound leaves room for it.
inline constexpr std::chrono::milliseconds answer_bound{250};

// The clipboard's UTF-8 text, cut at its first NUL; or the failure text. Must run on the thread
// that runs the toolkit's main loop (the default main context).
std::expected<std::string, std::string> read_clipboard_text();

// What a Unicode text target delivered, as the answer: cut at the first NUL, valid UTF-8 only.
std::expected<std::string, std::string> text_from_selection(std::string_view bytes);

}  // namespace qel::clipboard
