#include "numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "exit_status.h"

using namespace pqp;

namespace proximity {

namespace {

// The finite number that spells all of text, without leading blanks (which strtod would skip), or
// nothing.
std::optional<Real> WholeFinite(const std::string& text) {
  char* end = nullptr;
  const Real value = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Real ParseReal(const std::string& text, const std::string& option) {
  if (text.empty()) throw UsageError{"option " + option + ": missing number"};
  const std::optional<Real> value = WholeFinite(text);
  if (!value.has_value()) throw UsageError{"option " + option + ": malformed number \"" + text + "\""};
  return *value;
}

std::vector<Real> ParseReals(const std::string& text, const std::string& option, std::size_t count) {
  std::vector<Real> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    values.push_back(ParseReal(text.substr(start, comma == std::string::npos ? comma : comma - start), option));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (values.size() != count) {
    throw UsageError{"option " + option + ": expected " + std::to_string(count) + " comma-separated numbers, got " +
                     std::to_string(values.size())};
  }
  return values;
}

long long ParseInt(const std::string& text, const std::string& option, long long min_value, long long max_value) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) ||
      errno == ERANGE) {
    throw UsageError{"option " + option + ": malformed integer \"" + text + "\""};
  }
  if (value < min_value || value > max_value) {
    throw UsageError{"option " + option + ": " + text + " is out of range " + std::to_string(min_value) + ".." +
                     std::to_string(max_value)};
  }
  return value;
}

Real ParseClearance(const std::string& text, const std::string& what) {
  const std::optional<Real> value = WholeFinite(text);
  if (!value.has_value()) throw UsageError{what + ": malformed number \"" + text + "\""};
  if (*value < 0) throw UsageError{what + ": the clearance must not be negative, got " + text};
  return *value;
}

Mat3 RowsToMatrix(const Real* v) { return Mat3{{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}}}; }

}  // namespace proximity
