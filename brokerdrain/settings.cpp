/*
 * Turns YAML settings text into a Config and checks that the bytes are UTF-8 before yaml-cpp sees
 * them. parseConfig first rejects non-UTF-8 text, unless the text starts with a UTF-16 or UTF-32
 * byte order mark. It then loads the document, requires mappings without repeated keys at the top,
 * in log and in fileOutput, records unknown keys, and copies each present value. Every yaml-cpp
 * type error thrown by read() or as<>() is caught once at the end and becomes a Parse error.
 * brokerAddress is separate: it splits one brokers entry into its address and a TLS flag.
 */
#include "brokerdrain/settings.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <span>

#include "common/check_report.h"
#include "common/file_text.h"

namespace brokerdrain {
namespace {

common::Error parseError(std::string message) {
  return common::Error(ConfigErrorKind::Parse, std::move(message));
}

// yaml-cpp keeps the last of repeated keys silently; a repeated key is a mistake worth
// stopping for, since either value could be the one meant.
std::expected<void, common::Error> checkMapping(const YAML::Node& node, const std::string& where) {
  // Mark().line counts from zero, which is why 1 is added for the message.
  if (!node.IsMap())
    return std::unexpected(parseError(where + " must be a mapping (line " +
                                      std::to_string(node.Mark().line + 1) + ")"));
  std::set<std::string> seen;
  for (const auto& kv : node) {
    // Non-scalar keys are skipped here and are not counted as repeats.
    if (!kv.first.IsScalar()) continue;
    if (!seen.insert(kv.first.Scalar()).second)
      return std::unexpected(parseError("line " + std::to_string(kv.first.Mark().line + 1) +
                                        ": mapping key \"" + kv.first.Scalar() +
                                        "\" already defined"));
  }
  return {};
}

// Looks a key up without yaml-cpp's habit of creating it.
YAML::Node field(const YAML::Node& map, const char* key) {
  for (const auto& kv : map)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  // An Undefined node makes present() false, so a missing key reads the same as an absent one.
  return YAML::Node(YAML::NodeType::Undefined);
}

// Unknown keys are ignored, but an operator who wrote "queuename" should hear that it was.
void noteUnknownKeys(const YAML::Node& map, std::string_view where,
                     std::span<const std::string_view> known, std::vector<std::string>& out) {
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    // Linear search: each list is short. The `where` text of the top level is empty, which leaves
    // the message without an "in" part.
    if (std::find(known.begin(), known.end(), key) == known.end())
      out.push_back(common::unknownKeyText(key, where, known));
  }
}

constexpr std::string_view kTopKeys[] = {"brokers", "queueName",  "username",      "password",
                                         "log",     "fileOutput", "metricsListen", "caFile",
                                         "ack",     "fsync"};
constexpr std::string_view kLogKeys[] = {"dir",        "name",   "maxSize",
                                         "maxBackups", "maxAge", "compress"};
constexpr std::string_view kOutputKeys[] = {"dir", "prefix", "extension"};

// A key written with no value, such as "fileOutput:", is null and is treated as absent, so its
// fields keep their defaults.
bool present(const YAML::Node& n) {
  return n.IsDefined() && !n.IsNull();
}

template <class T>
void read(const YAML::Node& map, const char* key, T& out) {
  YAML::Node n = field(map, key);
  if (present(n)) out = n.as<T>();  // throws on a wrong type, caught by the caller
}

// yaml-cpp turns bytes that are not UTF-8 into U+FFFD without a word, so a file saved in
// a legacy code page would give a queue name that no broker knows. The offset of the
// first bad byte, or nothing when the text is valid UTF-8.
std::optional<std::size_t> firstInvalidUtf8(std::string_view text) {
  // Walks the text one sequence at a time. For example, "\xed\xa0\x80": len 3, cp 0x0d, then
  // (0x0d<<6)|0x20 = 0x360, then (0x360<<6)|0 = 0xd800, which falls in the surrogate range, so the
  // offset of 0xed is returned.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      len = 2, cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3, cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4, cp = b & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is invalid at its lead byte: a lone 0xc3 at offset
    // 14 of 15 bytes leaves 1 byte where 2 are needed.
    if (text.size() - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return i;
    i += len;
  }
  return std::nullopt;
}

// UTF-16 and UTF-32 files announce themselves with a byte order mark; yaml-cpp reads those.
bool startsWithWideBom(std::string_view text) {
  // The four-byte prefix needs an explicit length, because it holds zero bytes that a plain C
  // string would stop at.
  return text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff") ||
         text.starts_with(std::string_view("\0\0\xfe\xff", 4));
}

}  // namespace

std::string_view ackModeName(AckMode mode) {
  // Every value other than ClientIndividual gives "auto".
  return mode == AckMode::ClientIndividual ? "client-individual" : "auto";
}

std::expected<Config, common::Error> parseConfig(std::string_view yaml) {
  Config c;
  // Done before YAML::Load, because yaml-cpp would otherwise swap bad bytes for U+FFFD without
  // reporting them.
  if (!startsWithWideBom(yaml))
    if (auto bad = firstInvalidUtf8(yaml)) {
      const std::size_t line = 1 + std::count(yaml.begin(), yaml.begin() + *bad, '\n');
      char hex[8];
      // "0x%02x" on one byte writes at most four characters plus the terminator, which fits in
      // hex[8].
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(yaml[*bad]));
      return std::unexpected(parseError("line " + std::to_string(line) + ": invalid UTF-8 (byte " +
                                        hex + " at offset " + std::to_string(*bad) + ")"));
    }
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // An empty or all-null document gives a default Config instead of an error.
    if (!present(root)) return c;
    if (auto ok = checkMapping(root, "the document"); !ok) return std::unexpected(ok.error());
    // Top-level keys are recorded before log and fileOutput ones, which fixes the order of
    // unknownKeys.
    noteUnknownKeys(root, "", kTopKeys, c.unknownKeys);
    if (YAML::Node brokers = field(root, "brokers"); present(brokers)) {
      if (!brokers.IsSequence())
        return std::unexpected(parseError("line " + std::to_string(brokers.Mark().line + 1) +
                                          ": brokers must be a list"));
      // A null list item is kept as an empty string, so it still takes up a slot in brokers.
      for (const auto& b : brokers) c.brokers.push_back(present(b) ? b.as<std::string>() : "");
    }
    read(root, "queueName", c.queueName);
    read(root, "username", c.username);
    read(root, "password", c.password);
    read(root, "metricsListen", c.metricsListen);
    read(root, "caFile", c.caFile);
    read(root, "fsync", c.fsync);
    // A mistyped mode must not quietly fall back to auto, which loses messages on a crash.
    if (YAML::Node ack = field(root, "ack"); present(ack)) {
      // as<std::string> throws for a list or mapping, and the catch below reports it.
      const std::string mode = ack.as<std::string>();
      if (mode == "auto")
        c.ack = AckMode::Auto;
      else if (mode == "client-individual")
        c.ack = AckMode::ClientIndividual;
      else
        return std::unexpected(parseError("line " + std::to_string(ack.Mark().line + 1) +
                                          ": ack must be auto or client-individual, not \"" + mode +
                                          "\""));
    }
    if (YAML::Node log = field(root, "log"); present(log)) {
      if (auto ok = checkMapping(log, "log"); !ok) return std::unexpected(ok.error());
      noteUnknownKeys(log, "log", kLogKeys, c.unknownKeys);
      read(log, "dir", c.log.dir);
      read(log, "name", c.log.name);
      read(log, "maxSize", c.log.maxSize);
      read(log, "maxBackups", c.log.maxBackups);
      read(log, "maxAge", c.log.maxAge);
      read(log, "compress", c.log.compress);
    }
    if (YAML::Node out = field(root, "fileOutput"); present(out)) {
      if (auto ok = checkMapping(out, "fileOutput"); !ok) return std::unexpected(ok.error());
      noteUnknownKeys(out, "fileOutput", kOutputKeys, c.unknownKeys);
      read(out, "dir", c.fileOutput.dir);
      read(out, "prefix", c.fileOutput.prefix);
      read(out, "extension", c.fileOutput.extension);
    }
  } catch (const YAML::Exception& e) {
    // Syntax errors from Load and type errors from read() or as<>() all arrive here.
    return std::unexpected(parseError(e.what()));
  }
  return c;
}

std::expected<Config, common::Error> loadConfig(const std::filesystem::path& path) {
  auto text = common::readFileText(path);
  // Only the message of the read failure is kept, under the Read kind.
  if (!text) return std::unexpected(common::Error(ConfigErrorKind::Read, text.error().message));
  return parseConfig(*text);
}

std::string configErrorText(const common::Error& error) {
  // Any error that is not Read is told as a parsing error.
  return (error.is(ConfigErrorKind::Read) ? "Error reading config file: "
                                          : "Error parsing config file: ") +
         error.message;
}

std::expected<BrokerAddress, common::Error> brokerAddress(std::string_view entry) {
  // The length check runs before the scheme search, so "tcp:" is reported as too short and not as
  // lacking a scheme.
  constexpr std::size_t kShortestScheme = 6;  // tcp://, ssl://
  const std::string quoted = "Broker entry \"" + std::string(entry) + "\"";
  if (entry.size() < kShortestScheme)
    return std::unexpected(common::Error(quoted + " is too short to hold an address"));
  const std::size_t end = entry.find("://");
  if (end == std::string_view::npos)
    return std::unexpected(common::Error(quoted + " does not start with a scheme such as tcp://"));
  std::string scheme(entry.substr(0, end + 3));
  // Only the scheme is lowered for comparison. The address keeps its letter case, and the error
  // message quotes the scheme as written.
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string address(entry.substr(end + 3));
  if (scheme == "tcp://") return BrokerAddress{std::move(address), false};
  if (scheme == "ssl://" || scheme == "stomp+ssl://")
    return BrokerAddress{std::move(address), true};
  return std::unexpected(common::Error(quoted + " has the scheme " +
                                       std::string(entry.substr(0, end + 3)) +
                                       ", not tcp://, ssl:// or stomp+ssl://"));
}

}  // namespace brokerdrain
