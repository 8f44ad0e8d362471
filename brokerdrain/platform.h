// The few operating-system calls that differ between Windows and POSIX, kept in one place.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "brokerdrain/error.h"

namespace brokerdrain {

// Creates `path` (or truncates it) with permissions 0644 where the file system has them,
// less the process's umask, and writes the pieces into it whole, one after another.
// Errors read "<open|write|close> <path>: <reason>".
std::expected<void, Error> writeNewFile(const std::filesystem::path& path,
                                        std::initializer_list<std::string_view> pieces);

// A path from UTF-8 text, as every text of the settings is. Windows would read a plain
// std::string in the ANSI code page ("Données" would become "DonnÃ©es"). Invalid UTF-8,
// which yaml-cpp never hands out, becomes U+FFFD there.
std::filesystem::path utf8Path(std::string_view text);

// How long renameFile keeps trying on Windows while another program holds the file.
inline constexpr std::chrono::milliseconds kRenameRetryTime{3000};

// Renames `from` to `to`, replacing `to`. On Windows an antivirus scanner or a file watcher
// that has just opened the file blocks the rename for a moment, so a sharing or access
// failure is retried every 50 ms for up to `retryTime`; elsewhere one attempt is made.
// Errors read "rename <from> to <to>: <reason>".
std::expected<void, Error> renameFile(const std::filesystem::path& from,
                                      const std::filesystem::path& to,
                                      std::chrono::milliseconds retryTime = kRenameRetryTime);

// On Windows: Ctrl+C, Ctrl+Break and the closing of the console window raise SIGINT, so that
// they stop the program the way SIGINT does elsewhere; and standard error is put in binary
// mode, so that its lines end with a line feed alone, as the log file's do. Nothing elsewhere.
void setUpConsole();

#ifdef _WIN32
// The console control handler that setUpConsole installs (BOOL WINAPI (DWORD)): raises
// SIGINT for Ctrl+C, Ctrl+Break and close, then waits for the SIGINT handling to end the
// process. Declared for the checks, which cannot make Wine send every event.
int __stdcall handleConsoleStop(unsigned long event);
#endif

}  // namespace brokerdrain
