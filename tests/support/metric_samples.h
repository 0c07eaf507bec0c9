#pragma once

#include <map>
#include <sstream>
#include <string>

namespace test_support {

/// The samples of a Prometheus exposition: "name{labels}" to value, without comments.
inline std::map<std::string, std::string> samples_of(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#'))
      continue;
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

}  // namespace test_support
