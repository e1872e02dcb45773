#include "pqp/model.h"

namespace pqp {

const char* ToString(ResultCode code) {
  switch (code) {
    case ResultCode::Ok:
      return "Ok";
    case ResultCode::OutOfMemory:
      return "OutOfMemory";
    case ResultCode::ModelNotBuilt:
      return "ModelNotBuilt";
    case ResultCode::BuildOutOfOrder:
      return "BuildOutOfOrder";
    case ResultCode::NoTriangles:
      return "NoTriangles";
    case ResultCode::InvalidArgument:
      return "InvalidArgument";
  }
  // A value cast in from an int that names no code (-2 among them).
  return "Unknown";
}

}  // namespace pqp
