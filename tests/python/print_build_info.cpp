// Prints GetBuildInfo() as one JSON object, from a plain C++ program linking the library as every
// program of the build does, for the Python tests to compare the module's build_info() with.

#include <cstdio>
#include <string>
#include <vector>

#include "pqp/build_info.h"

namespace {

// The lane names and the version are plain ASCII words: nothing to escape.
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

}  // namespace

int main() {
  const pqp::BuildInfo info = pqp::GetBuildInfo();
  std::printf("{\"version\": \"%s\", \"lanes\": %s, \"selected\": %s, \"tbb\": %s}\n", info.version.c_str(),
              JsonList(info.lanes).c_str(), JsonList(info.selected).c_str(), info.thread_pool ? "true" : "false");
  return 0;
}
