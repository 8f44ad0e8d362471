/*
 * Parses a program's arguments into the options given and the arguments left over, or into an
 * early exit that carries usage, version or error text with a status. Each call makes one
 * CommandLineParser, which walks the arguments once and records each option's last value by name
 * in the CommandLine it builds. -help stops the reading at once, while -version is honoured only
 * after the whole line has parsed without error. finish writes an early exit's texts and returns
 * its status.
 */
#include "common/command_line.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/version.h"

namespace common {
namespace {

// Go's strconv.ParseBool, which its flag package uses for -flag=value.
std::optional<bool> parseBool(std::string_view text) {
  // Only these spellings count; "yes", "on" or "TrUe" give nullopt, which option() turns into an
  // invalid-value error.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == yes) return true;
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == no) return false;
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

class CommandLineParser {
 public:
  CommandLineParser(const CommandLineSpec& spec, std::span<const std::string> args)
      : spec_(spec), args_(args) {}

  std::variant<CommandLine, EarlyExit> parse() {
    std::size_t i = 0;
    for (; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      // The "--" itself is consumed, so it never lands in the arguments.
      if (arg == "--") {
        ++i;
        break;
      }
      // A lone "-" or a word without a dash ends the options and starts the arguments, e.g.
      // {"-check", "-"} leaves the arguments {"-"}.
      if (arg.size() < 2 || arg[0] != '-') break;
      auto failed = option(arg, i);
      if (failed) return std::move(*failed);
    }
    parsed_.arguments.assign(args_.begin() + static_cast<std::ptrdiff_t>(i), args_.end());
    if (!parsed_.arguments.empty() && !spec_.takesArguments)
      return commandLineError(spec_, "unexpected argument " + quoted(parsed_.arguments[0]));
    // Checked last, so -version followed by an unknown option or a stray argument still gives
    // status 2; -version=false stores "false" and is not taken.
    if (parsed_.flag("version"))
      return EarlyExit{
          0, spec_.version.empty() ? versionLine(spec_.program) : std::string(spec_.version), ""};
    return std::move(parsed_);
  }

 private:
  // Takes the option at args_[i] (and its value from the next argument, moving i on).
  std::optional<EarlyExit> option(std::string_view arg, std::size_t& i) {
    // Strips one or two dashes; a third dash stays on the name and is refused below, as in
    // "---check".
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return commandLineError(spec_, "bad option syntax " + quoted(arg));
    std::optional<std::string> value;
    // Split at the first '=', so "--config=b=c" gives the name config and the value "b=c".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return EarlyExit{0, std::string(spec_.usage), ""};
    static constexpr CommandOption kVersion{"version"};
    // -version is known even when the spec does not list it; a spec entry of the same name takes
    // its place.
    const CommandOption* known = name == "version" ? &kVersion : nullptr;
    if (auto it = std::ranges::find(spec_.options, name, &CommandOption::name);
        it != spec_.options.end())
      known = &*it;
    if (known == nullptr) return commandLineError(spec_, "unknown option " + quoted(arg));
    if (known->takesValue) {
      if (!value) {
        if (i + 1 >= args_.size())
          return commandLineError(spec_, "option needs a value: -" + std::string(name));
        // The next argument is taken whatever it looks like, so "-config -check" sets config to
        // "-check".
        value = args_[++i];
      }
    } else if (!value) {
      value = "true";
    } else if (auto on = parseBool(*value); !on) {
      return commandLineError(spec_,
                              "invalid value " + quoted(*value) + " for -" + std::string(name));
    } else {
      // Normalised so that flag() only needs to compare with "true", e.g. "-check=T" is stored as
      // "true".
      value = *on ? "true" : "false";
    }
    // A repeated option overwrites its earlier value, so the last one counts.
    parsed_.given_.insert_or_assign(std::string(name), std::move(*value));
    return std::nullopt;
  }

  const CommandLineSpec& spec_;
  std::span<const std::string> args_;
  CommandLine parsed_;
};

std::string CommandLine::value(std::string_view name, std::string fallback) const {
  auto it = given_.find(name);
  return it == given_.end() ? std::move(fallback) : it->second;
}

bool CommandLine::flag(std::string_view name) const {
  auto it = given_.find(name);
  return it != given_.end() && it->second == "true";
}

std::string versionLine(std::string_view program) {
  return std::string(program) + " " + std::string(kVersion) + "\n";
}

std::variant<CommandLine, EarlyExit> parseCommandLine(const CommandLineSpec& spec,
                                                      std::span<const std::string> args) {
  return CommandLineParser(spec, args).parse();
}

EarlyExit commandLineError(const CommandLineSpec& spec, std::string_view why) {
  return {2, "",
          std::string(spec.program) + ": " + std::string(why) + "\n" + std::string(spec.usage)};
}

int finish(const EarlyExit& exit) {
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  // Standard output is flushed before standard error is written, so the two texts appear in this
  // order when both go to one place.
  std::fflush(stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  return exit.status;
}

std::vector<std::string> argumentsOf(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

}  // namespace common
