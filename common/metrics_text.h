// The Prometheus text exposition format (version 0.0.4), written family by family. No
// program puts a secret or a message body into a label or a value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace common {

using MetricLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class MetricsText {
 public:
  // Starts a family: its # HELP and # TYPE lines ("counter" or "gauge").
  MetricsText& family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the family begun last (`name` may carry a suffix such as "_bucket").
  MetricsText& sample(std::string_view name, MetricLabels labels, std::int64_t value);
  MetricsText& sample(std::string_view name, MetricLabels labels, double value);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void labelsAndName(std::string_view name, MetricLabels labels);
  std::string text_;
};

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string metricLabelValue(std::string_view text);

}  // namespace common
