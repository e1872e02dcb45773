// Numbers read from the command line: whole text or an error that names the option.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pqp/math.h"

namespace proximity {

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
