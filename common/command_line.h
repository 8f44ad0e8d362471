// The programs' command lines, in the style of Go's flag package: an option has one or two
// leading dashes, a value option takes its value from the next argument or after "=", a flag
// may be written -flag=true or -flag=false, and the options end at "--" or at the first
// argument without a dash. -h and -help ask for the usage text, -version for the version.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common {

struct CommandOption {
  std::string_view name;  // without dashes
  bool takesValue = false;
};

struct CommandLineSpec {
  std::string_view program{};  // names the program in error lines
  std::span<const CommandOption> options{};
  std::string_view usage{};    // written for -h and after every error
  std::string_view version{};  // written for -version; empty: "<program> <suite version>"
  // Whether arguments may follow the options (they are handed back); refused otherwise.
  bool takesArguments = false;
};

// The options given, each by its name with its last value ("true" for a flag given bare).
class CommandLine {
 public:
  bool has(std::string_view name) const { return given_.contains(name); }
  // The value of a value option, or `fallback` when it was not given.
  std::string value(std::string_view name, std::string fallback = {}) const;
  // Whether a flag is on: given bare or as -flag=true.
  bool flag(std::string_view name) const;

  std::vector<std::string> arguments;

 private:
  friend class CommandLineParser;
  std::map<std::string, std::string, std::less<>> given_;
};

// The process ends at once: `out` goes to standard output, `err` to standard error, and
// `status` is the exit status (0 for -h and -version, 2 for a command line in error).
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};

// "<program> <version>" and a line feed, the usual -version text.
std::string versionLine(std::string_view program);

// `args` are the arguments after the program's name. -h and -help end the reading at once
// with the usage text; -version (but not -version=false), once the whole line is read
// without error, ends it with the version text.
std::variant<CommandLine, EarlyExit> parseCommandLine(const CommandLineSpec& spec,
                                                      std::span<const std::string> args);

// The early exit for an error found after parsing: "<program>: <why>" and the usage text on
// standard error, status 2.
EarlyExit commandLineError(const CommandLineSpec& spec, std::string_view why);

// Writes the texts of `exit` and returns its status.
int finish(const EarlyExit& exit);

// The arguments of main() after the program's name.
std::vector<std::string> argumentsOf(int argc, char** argv);

}  // namespace common
