#pragma once
// Samples and the few statistics the benchmark reports.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// The value at fraction AFraction (0..1) of the sorted samples, by nearest rank.
inline double Percentile(std::vector<double> ASamples, double AFraction) {
  if (ASamples.empty()) throw std::runtime_error("no samples");
  std::sort(ASamples.begin(), ASamples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(AFraction * static_cast<double>(ASamples.size())));
  return ASamples[std::clamp<std::size_t>(rank, 1, ASamples.size()) - 1];
}

inline double Median(const std::vector<double>& ASamples) { return Percentile(ASamples, 0.5); }

// The numbers of a line such as "rtt 12.5 13.0", after its first word.
inline std::vector<double> NumbersOf(const std::string& ALine) {
  std::istringstream in(ALine);
  std::string word;
  in >> word;
  std::vector<double> numbers;
  for (double value; in >> value;) numbers.push_back(value);
  return numbers;
}

inline std::string Fixed(double AValue, int ADigits) {
  std::ostringstream text;
  text.precision(ADigits);
  text << std::fixed << AValue;
  return text.str();
}

}  // namespace bench
