#include "brokerdrain/console.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#endif

namespace brokerdrain {

#ifdef _WIN32

BOOL WINAPI handleConsoleStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // The SIGINT handling ends the process; until then this thread must not return, as
      // Windows ends the process as soon as a close event's handler returns.
      std::raise(SIGINT);
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

void setUpConsole() {
  ::SetConsoleCtrlHandler(handleConsoleStop, TRUE);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
}

#else

void setUpConsole() {}

#endif

}  // namespace brokerdrain
