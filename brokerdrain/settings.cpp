#include "brokerdrain/settings.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace brokerdrain {
namespace {

ConfigError parseError(std::string message) {
  return ConfigError{ConfigError::Kind::Parse, std::move(message)};
}

// yaml-cpp keeps the last of repeated keys silently; a repeated key is a mistake worth
// stopping for, since either value could be the one meant.
std::expected<void, ConfigError> checkMapping(const YAML::Node& node, const std::string& where) {
  if (!node.IsMap())
    return std::unexpected(parseError(where + " must be a mapping (line " +
                                      std::to_string(node.Mark().line + 1) + ")"));
  std::set<std::string> seen;
  for (const auto& kv : node) {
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
  return YAML::Node(YAML::NodeType::Undefined);
}

bool present(const YAML::Node& n) {
  return n.IsDefined() && !n.IsNull();
}

template <class T>
void read(const YAML::Node& map, const char* key, T& out) {
  YAML::Node n = field(map, key);
  if (present(n)) out = n.as<T>();  // throws on a wrong type, caught by the caller
}

}  // namespace

std::expected<Config, ConfigError> parseConfig(std::string_view yaml) {
  Config c;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!present(root)) return c;
    if (auto ok = checkMapping(root, "the document"); !ok) return std::unexpected(ok.error());
    if (YAML::Node brokers = field(root, "brokers"); present(brokers)) {
      if (!brokers.IsSequence())
        return std::unexpected(parseError("line " + std::to_string(brokers.Mark().line + 1) +
                                          ": brokers must be a list"));
      for (const auto& b : brokers) c.brokers.push_back(present(b) ? b.as<std::string>() : "");
    }
    read(root, "queueName", c.queueName);
    read(root, "username", c.username);
    read(root, "password", c.password);
    if (YAML::Node log = field(root, "log"); present(log)) {
      if (auto ok = checkMapping(log, "log"); !ok) return std::unexpected(ok.error());
      read(log, "dir", c.log.dir);
      read(log, "name", c.log.name);
      read(log, "maxSize", c.log.maxSize);
      read(log, "maxBackups", c.log.maxBackups);
      read(log, "maxAge", c.log.maxAge);
      read(log, "compress", c.log.compress);
    }
    if (YAML::Node out = field(root, "fileOutput"); present(out)) {
      if (auto ok = checkMapping(out, "fileOutput"); !ok) return std::unexpected(ok.error());
      read(out, "dir", c.fileOutput.dir);
      read(out, "prefix", c.fileOutput.prefix);
      read(out, "extension", c.fileOutput.extension);
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(parseError(e.what()));
  }
  return c;
}

std::expected<Config, ConfigError> loadConfig(const std::filesystem::path& path) {
  auto readError = [&](const char* op) {
    return std::unexpected(
        ConfigError{ConfigError::Kind::Read,
                    std::string(op) + " " + path.string() + ": " + std::strerror(errno)});
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.string().c_str(), "rb"),
                                                    &std::fclose);
  if (!f) return readError("open");
  std::string text;
  char buf[8192];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return readError("read");
      break;
    }
  }
  return parseConfig(text);
}

}  // namespace brokerdrain
