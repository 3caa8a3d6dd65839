// Reading the metrics the way a scraper sees them, for the metrics tests.
#pragma once

#include <chrono>
#include <sstream>
#include <string>

#include "sdk/metrics/metrics.h"
#include "support/wait.h"

namespace metrics::testing {

// The value of one series (`name` or `name{labels}` as the text shows it)
// in an exposition; -1 when the series is absent.
inline double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

// The series in the process's own exposition now.
inline double Now(const std::string& series) { return Sample(Metrics::Get().Text(), series); }

// Waits until `series` has reached `at_least` (bounded generously); its value then.
inline double WaitFor(const std::string& series, double at_least,
                      std::chrono::seconds bound = std::chrono::seconds(20)) {
  double v = Now(series);
  testsupport::Eventually(
      [&] {
        v = Now(series);
        return v >= at_least;
      },
      bound);
  return v;
}

}  // namespace metrics::testing
