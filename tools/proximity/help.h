// The help texts, written from the option and command tables.
#pragma once

#include <string>

#include "tables.h"

namespace proximity {

/// proximity --help: every command's usage line and summary, every option, then how meshes are read,
/// what the answers mean, the pose lines and the exit statuses.
std::string GeneralHelp();

/// proximity COMMAND --help: its usage line, its options, and only the notes that bear on it.
std::string CommandHelp(const CommandEntry& c);

}  // namespace proximity
