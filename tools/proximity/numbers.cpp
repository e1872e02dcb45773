/*
 * Turns command-line words into checked numbers and refuses bad ones with a UsageError that says
 * which word was wrong. WholeFinite decides what counts as a real number; ParseReal and
 * ParseClearance add the messages, and ParseReals splits a list and hands each piece to ParseReal.
 * ParseInt does its own checks around strtoll.
 */
#include "numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "exit_status.h"
#include "output.h"

using namespace pqp;

namespace proximity {

std::optional<Real> WholeFinite(const std::string& text) {
  char* end = nullptr;
  // Overflow needs no errno check: "1e999" comes back as infinity, which isfinite refuses.
  const Real value = std::strtod(text.c_str(), &end);
  // strtod stops at a NUL, so the end must be the string's own end, not the first NUL in it; and it
  // skips leading blanks, which a number spelled alone does not have.
  if (text.empty() || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0])) ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::string QuotedForMessage(const std::string& text) {
  // Counts bytes of the input, not of the output: 40 control bytes become 160 characters of
  // escapes.
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kShown) {
    // Drop the last UTF-8 sequence, which the cut may have left unfinished, so the message stays
    // well formed.
    std::size_t keep = out.size();
    while (keep > 1 && (static_cast<unsigned char>(out[keep - 1]) & 0xC0) == 0x80) --keep;
    // Drops the lead byte once the loop has removed its continuation bytes: a cut that leaves E2
    // 82 loses 82 above and E2 here. A final ASCII byte stays, and keep never falls below 1, which
    // preserves the opening quote.
    if (keep > 1 && static_cast<unsigned char>(out[keep - 1]) >= 0xC0) --keep;
    out.resize(keep);
    out += "\xe2\x80\xa6";  // U+2026, the ellipsis
  }
  return out + "\"";
}

void CheckRotation(const Mat3& R, const std::string& what) {
  const Real error = RotationError(R);
  // A NaN error fails this comparison too, so a matrix with NaN entries is refused, not let
  // through.
  if (error <= kRotationTolerance) return;
  throw UsageError{what + " is not a rotation: its error (the largest entry of R^T R - I, or det R - 1) is " +
                   TextReal(error) + ", beyond " + TextReal(kRotationTolerance) +
                   "; --no-pose-check takes it as given"};
}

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
    // For "1,2" the pieces are substr(0, 1) and then substr(2, npos). An empty piece, as in "1,,2"
    // or after a trailing comma, makes ParseReal throw "missing number" before the count is
    // checked.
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
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good number
  // look malformed.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // When there are no digits, strtoll leaves end at the start of the text. Leading blanks, which
  // it would skip, are refused as in WholeFinite.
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
  // "-0" passes, because negative zero is not less than 0.
  if (*value < 0) throw UsageError{what + ": the clearance must not be negative, got " + text};
  return *value;
}

Mat3 RowsToMatrix(const Real* v) { return Mat3{{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}}}; }

}  // namespace proximity
