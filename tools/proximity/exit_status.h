// How a run of proximity ends: its exit statuses and the error that stops it before any answer.
#pragma once

#include <string>

#include "pqp/model.h"

namespace proximity {

constexpr int kExitOk = 0;
constexpr int kExitQueryFailed = 1;  ///< a query returned a code other than Ok
constexpr int kExitUsage = 2;        ///< a bad command line or an unusable file

/// The status a command exits with after a query returned `code`.
inline int StatusOf(pqp::ResultCode code) { return code == pqp::ResultCode::Ok ? kExitOk : kExitQueryFailed; }

/// A bad command line or an unusable file: main reports it on stderr, exits 2, and prints nothing on stdout.
struct UsageError {
  std::string message;
};

}  // namespace proximity
