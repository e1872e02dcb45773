// The option and command tables: parsing, help and dispatch all read them.
#pragma once

#include <cstddef>
#include <string>

#include "options.h"

namespace proximity {

/// Options come in groups; a command takes the groups its entry names.
enum OptionGroup : unsigned {
  kEveryCommand = 1u << 0,
  kPose = 1u << 1,
  kRepeat = 1u << 2,
  kCount = 1u << 3,
  kTolerance = 1u << 4,
  kReplay = 1u << 5,
  kPairLimit = 1u << 6,
  kBatch = 1u << 7,
  kContactFirst = 1u << 8,
  kScene = 1u << 9,
  kPoints = 1u << 10,
  kGrid = 1u << 11,
  kPointThreads = 1u << 12,
  kDepth = 1u << 13,
};

/// One option: its name, the placeholder of its value in the help (null for a flag), its group, its
/// help text, and what it sets; `apply` throws UsageError for a value it refuses.
struct OptionEntry {
  const char* name;
  const char* value;
  unsigned group;
  const char* help;
  void (*apply)(Options& o, const std::string& value, const std::string& name);
};

/// How a group is shown in a usage line, and the heading of its options in the help.
struct GroupEntry {
  unsigned group;
  const char* synopsis;
  const char* heading;
};

/// One command: its name, how many files it reads, the placeholder of a number after the files (null
/// for none), the option groups it takes, a line on what it does, and its run function.
struct CommandEntry {
  const char* name;
  std::size_t file_count;
  const char* operand;
  unsigned groups;
  const char* summary;
  int (*run)(const Options& o);
};

/// The rows of one of the tables, in their order, for a range-for.
template <typename Row>
struct Rows {
  const Row* first;
  const Row* last;
  const Row* begin() const { return first; }
  const Row* end() const { return last; }
};

/// Every option, in the order the help lists them within their groups.
Rows<OptionEntry> OptionTable();
/// Every option group, in the order usage lines and the help show them.
Rows<GroupEntry> GroupTable();
/// Every command, in the order the general help lists them.
Rows<CommandEntry> CommandTable();

/// The command of that name, or null.
const CommandEntry* FindCommand(const std::string& name);

/// The option of that name among the given groups, or null: frames' --poses is a flag, batch's takes a file.
const OptionEntry* FindOption(const std::string& name, unsigned groups);

}  // namespace proximity
