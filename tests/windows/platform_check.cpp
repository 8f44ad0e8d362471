// Checks of brokerdrain's Windows-only behaviour and of the common file facilities it uses
// there, cross-built and run under Wine by the windows tests (there is no GoogleTest for
// mingw here). Prints every failed check and exits with the number of failures.
//   platform_check.exe DIR          paths, directories, renames and a log under DIR (C:\...),
//                                   and folders on the share \\fileserver\share
//   platform_check.exe ctrl-break   the console handler raises SIGINT (exit status 42)
//   platform_check.exe close        the same for the closing of the console window
#include <windows.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "brokerdrain/console.h"
#include "common/directories.h"
#include "common/file_write.h"
#include "common/rolling_file.h"
#include "common/share_path.h"
#include "common/utf8_path.h"

namespace fs = std::filesystem;
using namespace brokerdrain;
using namespace std::chrono_literals;
using common::renameFile;
using common::utf8Path;
using common::writeNewFile;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  ++failures;
}

// As an antivirus scanner or a file watcher opens a file: without FILE_SHARE_DELETE, which
// blocks renaming it.
HANDLE holdOpen(const fs::path& p) {
  return ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Each console stop raises SIGINT, whose handler ends the process (here with status 42).
int checkConsoleStop(const std::string& which) {
  std::signal(SIGINT, [](int) { std::_Exit(42); });
  handleConsoleStop(which == "ctrl-break" ? CTRL_BREAK_EVENT : CTRL_CLOSE_EVENT);
  std::fprintf(stderr, "FAILED: %s did not raise SIGINT\n", which.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  if (root == "ctrl-break" || root == "close") return checkConsoleStop(root);

  // UTF-8 text from the settings names the folders it says, under a drive letter.
  const fs::path dir = utf8Path(root + "\\Données\\été");
  auto made = common::makeDirectories(dir, static_cast<fs::perms>(0755));
  check(made.has_value(), "makeDirectories: " + (made ? "" : made.error().message));
  check(fs::is_directory(utf8Path(root) / L"Donn\u00e9es" / L"\u00e9t\u00e9"),
        "the folder has the wide name of the UTF-8 text");
  check(dir.string() == root + "\\Données\\été", "the path reads back as UTF-8: " + dir.string());

  // A rename blocked by a holder succeeds once the holder lets go.
  const fs::path from = dir / L"m.json.tmp";
  const fs::path to = dir / L"m.json";
  check(writeNewFile(from, {"first"}).has_value(), "write the file to rename");
  HANDLE held = holdOpen(from);
  check(held != INVALID_HANDLE_VALUE, "hold the file open");
  std::thread letGo([held] {
    std::this_thread::sleep_for(400ms);
    ::CloseHandle(held);
  });
  const auto start = std::chrono::steady_clock::now();
  auto renamed = renameFile(from, to);
  const auto waited = std::chrono::steady_clock::now() - start;
  letGo.join();
  check(renamed.has_value(),
        "rename after the holder let go: " + (renamed ? "" : renamed.error().message));
  check(waited >= 300ms, "the rename waited for the holder");
  check(fs::exists(to) && !fs::exists(from), "the file has its new name");

  // One held for longer than the retry time fails with both names, and nothing is lost.
  check(writeNewFile(from, {"second"}).has_value(), "write the second file");
  held = holdOpen(from);
  auto refused = renameFile(from, to, 300ms);
  ::CloseHandle(held);
  const std::string want = "rename " + from.string() + " to " + to.string() + ": ";
  check(!refused && refused.error().message.starts_with(want),
        "a held file is not renamed: " + (refused ? "renamed" : refused.error().message));
  check(fs::exists(from), "the held file is still there");

  // Rolled-over log files keep a non-ASCII name.
  auto backup =
      common::backupName(dir / L"journal-\u00e9t\u00e9.log", std::chrono::system_clock::now());
  check(backup.filename().wstring().starts_with(L"journal-\u00e9t\u00e9-"),
        "backup name " + backup.string());

  // A log viewer holding the active log without delete sharing: the rotation waits, and no
  // line is lost.
  {
    common::RollingFileOptions o;
    o.path = dir / L"viewed.log";
    o.maxSize = 1;
    o.unitBytes = 16;
    common::RollingFile log(o);
    check(log.write("0123456789\n").has_value(), "first log line");
    HANDLE viewer = ::CreateFileW(o.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    check(viewer != INVALID_HANDLE_VALUE, "hold the log open as a viewer does");
    check(log.write("abcdefghij\n").has_value(), "a line past the limit while held");
    check(log.takeNotice().has_value(), "the deferred rotation is told");
    ::CloseHandle(viewer);
    std::this_thread::sleep_for(1100ms);
    check(log.write("last line\n").has_value(), "a line once the viewer let go");
    std::string kept;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.path().filename().wstring().starts_with(L"viewed")) continue;
      std::FILE* f = ::_wfopen(e.path().c_str(), L"rb");
      char buf[256];
      std::size_t n = f ? std::fread(buf, 1, sizeof buf, f) : 0;
      if (f) std::fclose(f);
      kept.append(buf, n);
    }
    check(kept.size() == 11 + 11 + 10, "every line kept across the files: " + kept);
  }

  // A share (\\server\share, as administrators give output folders) is reached as a share,
  // never as C:\server\share.
  const fs::path share = utf8Path(R"(\\fileserver\share\drain\..\drain\out)");
  check(common::normalPath(share) == utf8Path(R"(\\fileserver\share\drain\out)"),
        "normal share path: " + common::normalPath(share).string());
  auto onShare = common::makeDirectories(common::normalPath(share), static_cast<fs::perms>(0755));
  check(onShare.has_value(),
        "makeDirectories on a share: " + (onShare ? "" : onShare.error().message));
  check(fs::is_directory(utf8Path(R"(\\fileserver\share\drain\out)")),
        "the folder is on the share");
  auto longForm = common::makeDirectories(utf8Path(R"(\\?\UNC\fileserver\share\long\out)"),
                                          static_cast<fs::perms>(0755));
  check(longForm.has_value(),
        "makeDirectories on the long share form: " + (longForm ? "" : longForm.error().message));

  std::printf("%d failed\n", failures);
  return failures;
}
