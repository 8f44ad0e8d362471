// Texts that come from rows (values, keys, file paths) and texts that may quote them (a
// server's error or notice, an SFTP error naming a path), made safe for a log line: one line
// is always one event, and no single value can fill the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Bytes of a text shown whole. Keys, numbers, times, paths and ordinary texts fit, so the
// lines operators search stay exact; a row line with dozens of columns stays at tens of KiB,
// far below the 64 KiB a line hold keeps and the rotation size; a batch of 500 rows of 1 MiB
// logs at most 1 KiB of each value, not the rows themselves.
inline constexpr std::size_t kLoggedTextBytes = 1024;

// Appends `text` to `out`: line feed, carriage return and tab as \n, \r and \t, every other
// control character (C0, DEL) and every byte that is not part of valid UTF-8 as \xHH, C1
// controls and the line and paragraph separators U+2028 and U+2029 as \uHHHH; a backslash
// stands as it is. Past `limit` bytes the text is cut on a whole character and
// "...(<n> bytes)" gives its whole length.
void appendLogText(std::string& out, std::string_view text, std::size_t limit = kLoggedTextBytes);

// The same as a new string.
std::string logText(std::string_view text, std::size_t limit = kLoggedTextBytes);

}  // namespace common
