#include "common/utf8_path.h"

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace common {

namespace fs = std::filesystem;

#ifdef _WIN32

fs::path utf8Path(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return fs::path(std::move(wide));
}

#else

// POSIX file names are bytes, and the settings' bytes are the names they mean.
fs::path utf8Path(std::string_view text) {
  return fs::path(text);
}

#endif

}  // namespace common
