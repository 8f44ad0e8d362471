/*
 * Builds one Prometheus exposition text in a single string. family appends a family's HELP and
 * TYPE lines, and each sample appends one line through labelsAndName, which writes the name, the
 * braced labels and the separating space.
 */
#include "common/metrics_text.h"

#include <charconv>
#include <cmath>

namespace common {

// A raw line feed would end the sample line early, so it becomes the two characters \n; likewise
// a"b becomes a\"b.
std::string metricLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

MetricsText& MetricsText::family(std::string_view name, std::string_view type,
                                 std::string_view help) {
  // HELP texts escape backslash and line feed only.
  text_.append("# HELP ").append(name).append(" ");
  // Unlike in label values, a double quote stays as it is here.
  for (char c : help) {
    if (c == '\n') {
      text_ += "\\n";
      continue;
    }
    if (c == '\\') text_ += '\\';
    text_ += c;
  }
  text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
  return *this;
}

void MetricsText::labelsAndName(std::string_view name, MetricLabels labels) {
  text_.append(name);
  // Without labels there are no braces, e.g. demo_rows_total 12480.
  if (labels.size() != 0) {
    text_ += '{';
    bool first = true;
    for (const auto& [key, value] : labels) {
      if (!first) text_ += ',';
      first = false;
      text_.append(key).append("=\"").append(metricLabelValue(value)).append("\"");
    }
    text_ += '}';
  }
  text_ += ' ';
}

MetricsText& MetricsText::sample(std::string_view name, MetricLabels labels, std::int64_t value) {
  labelsAndName(name, labels);
  text_.append(std::to_string(value)).append("\n");
  return *this;
}

MetricsText& MetricsText::sample(std::string_view name, MetricLabels labels, double value) {
  labelsAndName(name, labels);
  // Non-finite values get the format's own spellings instead of to_chars's.
  if (std::isnan(value)) {
    text_ += "NaN";
  } else if (std::isinf(value)) {
    text_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // to_chars writes the shortest text that reads back as the same double, e.g. 0.25.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    text_.append(buf, ec == std::errc() ? end : buf);
  }
  text_ += '\n';
  return *this;
}

}  // namespace common
