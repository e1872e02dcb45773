// --version: what this build of the library is, from the library itself.

#include <cstdio>

#include "commands.h"
#include "exit_status.h"
#include "output.h"
#include "pqp/build_info.h"

namespace proximity {

int RunVersion(const Options& o) {
  const pqp::BuildInfo info = pqp::GetBuildInfo();
  if (o.json) {
    std::printf("%s\n", BuildInfoJson(info).c_str());
  } else {
    std::printf("proximity %s\n", info.version.c_str());
  }
  return kExitOk;
}

}  // namespace proximity
