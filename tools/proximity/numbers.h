// Numbers read from the command line: whole text or an error that names the option.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pqp/math.h"

namespace proximity {

/// The finite number that spells all of `text` (no leading blanks, no byte after it, NUL included),
/// or nothing: overflow, nan and inf are refused.
std::optional<pqp::Real> WholeFinite(const std::string& text);

/// `text` for a message, in quotes: bytes that do not print as \xHH, cut after 40 bytes with "…", so
/// that a huge or binary word cannot flood standard error.
std::string QuotedForMessage(const std::string& text);

/// Throws UsageError when R is not a rotation within pqp::kRotationTolerance, naming `what` (the
/// option or the pose line and matrix) and its pqp::RotationError.
void CheckRotation(const pqp::Mat3& R, const std::string& what);

/// A finite number spelling all of `text`; throws UsageError naming `option` otherwise.
pqp::Real ParseReal(const std::string& text, const std::string& option);

/// Exactly `count` comma-separated finite numbers; throws UsageError naming `option` otherwise.
std::vector<pqp::Real> ParseReals(const std::string& text, const std::string& option, std::size_t count);

/// A decimal integer in [min_value, max_value]; throws UsageError naming `option` otherwise.
long long ParseInt(const std::string& text, const std::string& option, long long min_value, long long max_value);

/// A clearance: a finite number, 0 or more. `what` starts each message ("clearance D", "option --clearance").
pqp::Real ParseClearance(const std::string& text, const std::string& what);

/// Nine numbers, row by row, as a rotation's matrix (not checked to be a rotation).
pqp::Mat3 RowsToMatrix(const pqp::Real* v);

}  // namespace proximity
