#include "options.h"

#include <cctype>

#include "exit_status.h"
#include "numbers.h"
#include "tables.h"

namespace proximity {

namespace {

// proximity --version [--json]: nothing else may follow, so that a script asking for the version
// never has a command's options taken silently.
Options ParseVersion(int argc, char** argv) {
  Options o;
  o.version = true;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--json" && !o.json) {
      o.json = true;
      continue;
    }
    throw UsageError{"--version takes only --json, got \"" + std::string(argv[i]) + "\"; see proximity --help"};
  }
  return o;
}

}  // namespace

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) throw UsageError{"missing command; see proximity --help"};
  o.command = argv[1];
  if (o.command == "--help" || o.command == "-h") {
    o.help = true;
    o.command.clear();
    return o;
  }
  if (o.command == "--version") return ParseVersion(argc, argv);
  const CommandEntry* command = FindCommand(o.command);
  if (command == nullptr) throw UsageError{"unknown command \"" + o.command + "\"; see proximity --help"};
  bool options_done = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // A command's number operand may be negative; it is refused as a number, not as an option.
    const bool negative_number = command->operand != nullptr && arg.size() >= 2 && arg[0] == '-' &&
                                 (std::isdigit(static_cast<unsigned char>(arg[1])) != 0 || arg[1] == '.');
    if (options_done || arg.size() < 2 || arg[0] != '-' || negative_number) {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h") arg = "--help";
    std::string value;
    bool has_inline_value = false;
    const std::size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      has_inline_value = true;
    }
    const OptionEntry* option = FindOption(arg, command->groups);
    if (option == nullptr) {
      throw UsageError{"unknown option " + arg + " for " + o.command + "; see proximity " + o.command + " --help"};
    }
    if (option->value == nullptr) {
      if (has_inline_value) throw UsageError{"option " + arg + " takes no value"};
    } else if (!has_inline_value) {
      if (i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
      value = argv[++i];
    }
    option->apply(o, value, arg);
  }
  if (o.help) return o;
  // --raw reads coordinates as written; a scale on top would make them something else.
  if (o.raw && o.scale.has_value()) throw UsageError{"options --raw and --scale exclude each other"};
  // frames --poses writes pose lines, which have no JSON form.
  if (o.frame_poses && o.json) throw UsageError{"options --poses and --json exclude each other"};
  // A scaled, skewed or mirrored matrix would answer in other units than the meshes'; spins are
  // turned into rotations by the viewer's code and need no check.
  if (!o.no_pose_check) {
    if (o.has_rot1) CheckRotation(o.rot1, "option --rot1");
    if (o.has_rot2) CheckRotation(o.rot2, "option --rot2");
  }
  if (command->operand != nullptr) {
    if (o.files.size() != command->file_count + 1) {
      throw UsageError{o.command + " takes two files and " + command->operand + ", got " +
                       std::to_string(o.files.size()) + " operands; see proximity " + o.command + " --help"};
    }
    o.operand = o.files.back();
    o.files.pop_back();
  }
  if (o.files.size() != command->file_count) {
    throw UsageError{o.command + " takes " + std::string(command->file_count == 1 ? "one file" : "two files") +
                     ", got " + std::to_string(o.files.size()) + "; see proximity " + o.command + " --help"};
  }
  return o;
}

}  // namespace proximity
