// Broken-down local and UTC times, thread-safe (unlike std::localtime and std::gmtime), on
// POSIX and Windows.
#pragma once

#include <chrono>
#include <ctime>

namespace common {

inline std::tm localTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

inline std::tm localTime(std::chrono::system_clock::time_point t) {
  return localTime(std::chrono::system_clock::to_time_t(t));
}

inline std::tm utcTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

inline std::tm utcTime(std::chrono::system_clock::time_point t) {
  return utcTime(std::chrono::system_clock::to_time_t(t));
}

}  // namespace common
