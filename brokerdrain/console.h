// brokerdrain as a Windows console program: what Ctrl+C and the console window do to it.
#pragma once

namespace brokerdrain {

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
