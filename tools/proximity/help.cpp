/*
 * Builds the help texts as strings from the command, group and option tables, plus fixed notes on
 * meshes, answers, poses, scenes and exit statuses. A command and a group are matched by group
 * bits: the same bits decide the synopses on a usage line, the options listed under it and the
 * notes that follow. An entry added to a table therefore shows up in the help without a change
 * here, while the fixed notes must be kept in step with the code by hand. Nothing is printed here;
 * main writes the returned string.
 */
#include "help.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace proximity {

namespace {

// "proximity collide  FILE1 FILE2 [pose] [--repeat N] [--count]", the name padded to `width`.
std::string UsageLine(const CommandEntry& c, std::size_t width, bool with_common) {
  std::string name = c.name;
  // A width of 0 adds no padding. At width 9, "info" gets 5 spaces, so the file arguments line up
  // from one command to the next.
  if (name.size() < width) name.append(width - name.size(), ' ');
  std::string line = "proximity " + name;
  line += c.file_count == 1 ? " FILE" : " FILE1 FILE2";
  if (c.operand != nullptr) line += std::string(" ") + c.operand;
  // Synopses come in the group table's order, whatever order the command's bits were given in.
  // Without with_common the group every command takes is left out, which keeps the general list
  // from repeating it on each line.
  for (const GroupEntry& g : GroupTable())
    if ((c.groups & g.group) != 0 && (with_common || g.group != kEveryCommand)) line += std::string(" ") + g.synopsis;
  return line;
}

// The options of the given groups under their headings, with the commands that take each group.
std::string OptionHelp(unsigned groups) {
  std::string out;
  for (const GroupEntry& g : GroupTable()) {
    if ((groups & g.group) == 0) continue;
    // The commands that take this group, joined by commas. It is gathered from the whole command
    // table, so even the help of one command names the others that share the group.
    std::string takers;
    for (const CommandEntry& c : CommandTable())
      if ((c.groups & g.group) != 0) takers += (takers.empty() ? "" : ", ") + std::string(c.name);
    // The group every command takes gets no list of names, which would just repeat all the
    // commands.
    out += std::string(g.heading) + (g.group == kEveryCommand ? "" : " (" + takers + ")") + ":\n";
    for (const OptionEntry& option : OptionTable()) {
      if (option.group != g.group) continue;
      std::string left = std::string("  ") + option.name + (option.value ? std::string(" ") + option.value : "");
      // Help texts start at column 22. "  --repeat N" is 12 characters and gets 10 spaces; a left
      // side of 22 or more gets a single space and pushes its text to the right.
      left.append(left.size() < 22 ? 22 - left.size() : 1, ' ');
      // A help text of several lines is indented under its first.
      for (const char* c = option.help; *c != '\0'; ++c) {
        left += *c;
        // The table's texts need no indentation of their own after a line break, since it is added
        // here.
        if (*c == '\n') left.append(22, ' ');
      }
      out += left + "\n";
    }
  }
  return out;
}

// Like the other notes, this ends in a line break, and the callers add one more to leave a blank
// line between sections.
constexpr char kReadingHelp[] =
    "reading meshes:\n"
    "  A file is read as the viewer reads it: its rotate, translate and scale lines, then recentred so\n"
    "  that the centroid of its vertices lands on its translation (the origin without a translate\n"
    "  line). A file without a scale line is scaled by 0.1 if it is named exactly \"bunny.obj\" (no\n"
    "  directory part) and by 0.01 otherwise, so run from the folder that holds it to match the viewer.\n"
    "  --scale X replaces both the default and the file's scale line. info says which scale it used and\n"
    "  why, the centre it took off and the placed mesh's bounding box. A face of more than three\n"
    "  corners is read as the viewer reads it, its first three corners only, with one warning naming\n"
    "  the file and the count; --triangulate fans every face (c0, ci, ci+1) into triangles instead.\n";

// The %.17g is literal text. It is printed as meant because main writes the help with fputs; used
// as a printf format, this string would be misread.
constexpr char kAnswersHelp[] =
    "answers:\n"
    "  Pairs are first_id second_id: the positions (from 0) of the faces in the two files. closest1 and\n"
    "  closest2 are each in its own mesh's coordinates, before the pose. At distance 0 the meshes\n"
    "  intersect, and closest1 and closest2 are a point on each of two intersecting triangles, not one\n"
    "  shared point. Text output gives numbers in the shortest form that reads back to the same double,\n"
    "  and result codes by name (ModelNotBuilt (-3)); --json gives every number with 17 significant\n"
    "  digits (%.17g), codes as numbers, and always the whole pair list. With --triangulate the ids\n"
    "  are the positions of the fanned triangles; face_pairs, first_face and second_face give their\n"
    "  faces in the files. A clearance of 0 asks whether the meshes touch: below is then what\n"
    "  collide --first-contact answers, with the touching pair as the witness. --rot1 and --rot2 must\n"
    "  be rotations (R^T R = I, det R = 1, within 1e-06) unless --no-pose-check is given.\n";

// The window of 4096 poses repeats kWindow in batch_command.cpp, and the field names repeat what
// RunBatch prints, so a change there must be made here too.
constexpr char kPosesHelp[] =
    "poses (batch, frames --poses):\n"
    "  One pose pair a line: 24 numbers, blank- or comma-separated: R1 row by row, T1, R2 row by\n"
    "  row, T2 (a point x of mesh k lies at Rk x + Tk). Blank lines and everything from a # on are\n"
    "  skipped; any other line with a number count other than 24 is an error naming its line, and\n"
    "  every line is read and checked before a query runs. Lines end in LF, CRLF or a lone CR, and\n"
    "  hold at most 1 MiB. Every number must be finite, and R1 and R2 rotations within 1e-06 unless\n"
    "  --no-pose-check is given. The input must be a regular file or a pipe. batch writes one line a\n"
    "  pose, in the input's order, a window of 4096 poses at a time: pose (from 0),\n"
    "  line, then num_pairs (collide), below (clearance), or distance, closest1, closest2, first_id,\n"
    "  second_id, first_tri, second_tri, bv_tests, tri_tests (distance). The answers are the single\n"
    "  query's, bit for bit, at every --threads. frames --poses writes the poses frames queries, and\n"
    "  frames --poses | batch --query distance --chain all answers exactly as frames does.\n";

// The quotes of the JSON sample are escaped for C++ and print as plain quotes. A single command's
// help includes this note only if the command has the kScene bit.
constexpr char kSceneHelp[] =
    "scenes (scene):\n"
    "  A scene file is JSON: {\"objects\": [{\"name\": \"arm\", \"mesh\": \"arm.obj\", \"scale\": 0.01,\n"
    "  \"pose\": [[r00, r01, r02, tx], [r10, r11, r12, ty], [r20, r21, r22, tz]], \"group\": 1,\n"
    "  \"mask\": 4294967295, \"static\": false}, ...], \"allowed\": [[\"arm\", \"hand\"], ...]}. name and\n"
    "  mesh are needed, the rest not (scale: the mesh's default rule or --scale; pose: the identity;\n"
    "  a 4x4 pose's last row must be 0 0 0 1). Mesh paths are relative to the scene file's folder; a\n"
    "  mesh is read as the other commands read it, once for each scale it is asked at. Two objects are\n"
    "  tested when each one's group meets the other's mask, they are not an allowed pair, and not both\n"
    "  static. Poses must be rotations unless --no-pose-check is given. One line a reported pair: a, b\n"
    "  (a the one listed first), then num_pairs and pairs (collide; one pair except with --mode\n"
    "  triangles), or distance, closest_a, closest_b (in the world), first_id, second_id (with\n"
    "  faces fanned, face_pairs or first_face and second_face too); pairs in the file's order.\n"
    "  --query distance reports the closest pair, or with --max-distance every pair within it. The\n"
    "  last line sums up: objects, the answer, pairs_tested, broad_phase_pairs, seconds.\n"
    "  --states: a line a state, as pose lines are read, 12 numbers for each moving (not static)\n"
    "  object in the file's order (R row by row, then T); a line a state with colliding and its first\n"
    "  pair, then a summary. A bad scene file names the file, the object and the field.\n";

// The numbers are written out by hand and must match kExitOk, kExitQueryFailed and kExitUsage in
// exit_status.h.
constexpr char kExitHelp[] =
    "exit status: 0 success, 1 a query returned a non-zero code, 2 bad usage or an unreadable file\n";

}  // namespace

std::string GeneralHelp() {
  std::size_t width = 0;
  // The longest name has to be known before the first usage line is written, hence a separate pass
  // over the table.
  for (const CommandEntry& c : CommandTable()) width = std::max(width, std::strlen(c.name));
  std::string out = "usage:\n";
  for (const CommandEntry& c : CommandTable()) out += "  " + UsageLine(c, width, false) + "\n      " + c.summary + "\n";
  out += "  proximity --help | proximity COMMAND --help\n";
  // Written by hand because main answers --version as an option, without going through a command's
  // run function.
  out +=
      "  proximity --version [--json]\n"
      "      this build's version; with --json also its vector lanes, those this CPU runs, and oneTBB\n\n";
  // The union of the commands' groups, so a group that no command takes is not listed.
  unsigned all = 0;
  for (const CommandEntry& c : CommandTable()) all |= c.groups;
  out += OptionHelp(all) + "\n" + kReadingHelp + "\n" + kAnswersHelp + "\n" + kPosesHelp + "\n" + kSceneHelp + "\n" +
         kExitHelp;
  return out;
}

std::string CommandHelp(const CommandEntry& c) {
  std::string summary = c.summary;
  // The table's summaries serve both helps: the general list prints them as they are, while here a
  // copy gets a capital and a full stop. The cast to unsigned char matters because toupper is
  // undefined for negative values other than EOF.
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  // One usage line stands alone, so it needs no padding, and it includes the common options that
  // the general list leaves out.
  std::string out = "usage: " + UsageLine(c, 0, true) + "\n" + summary + ".\n\n" + OptionHelp(c.groups) + "\n";
  // Only what bears on this command: every command reads meshes; the queries answer; batch and
  // frames read or write pose lines.
  out += kReadingHelp;
  // Either bit is enough to bring in a note, so a command with kBatch gets both the answers and
  // the pose lines.
  if ((c.groups & (kPose | kBatch)) != 0) out += std::string("\n") + kAnswersHelp;
  if ((c.groups & (kBatch | kReplay)) != 0) out += std::string("\n") + kPosesHelp;
  if ((c.groups & kScene) != 0) out += std::string("\n") + kSceneHelp;
  return out + "\n" + kExitHelp;
}

}  // namespace proximity
