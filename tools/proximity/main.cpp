// proximity: the viewer's queries without a window. Reads meshes exactly as the viewer does and
// prints what the library answers, for people (default) or for scripts (--json, one object a line).

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "commands.h"
#include "exit_status.h"
#include "help.h"
#include "options.h"
#include "tables.h"

using namespace proximity;

int main(int argc, char** argv) {
  int status = kExitOk;
  try {
    const Options o = Parse(argc, argv);
    const CommandEntry* command = FindCommand(o.command);
    if (o.help) {
      std::fputs((command == nullptr ? GeneralHelp() : CommandHelp(*command)).c_str(), stdout);
    } else if (o.version) {
      status = RunVersion(o);
    } else {
      status = command->run(o);
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "proximity: %s\n", e.message.c_str());
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "proximity: out of memory\n");
    return kExitUsage;
  }
  // A full disk or a closed pipe must not pass for success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "proximity: cannot write to standard output: %s\n", std::strerror(errno));
    return kExitUsage;
  }
  return status;
}
