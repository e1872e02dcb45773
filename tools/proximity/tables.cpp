/*
 * Describes the command line as three constant tables: the options with the code that stores each
 * value, the option groups with their usage text, and the commands with the function that runs
 * each. Group bits tie them together: a command's row combines the groups it accepts, and
 * FindOption matches an option only within the groups it is given. One name can therefore mean
 * different things under different commands. An option's function checks its value, throws
 * UsageError on a bad one and otherwise writes to Options, which the command's function then
 * receives. Rules that join several options are mostly left to the commands.
 */
#include "tables.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "numbers.h"

using namespace pqp;

namespace proximity {

namespace {

// The help text spells out 1600 as a literal, so the build stops if the constant moves away from
// it.
static_assert(kCycleTicks == 1600, "the help of --ticks names the cycle's length");

// Nine numbers, row by row, so the first three are R's top row. The flag records that a matrix was
// given, since the matrix alone cannot show it. Whether it is a rotation is not tested here:
// --no-pose-check may still follow on the command line.
void SetRot(Mat3& R, bool& has_rot, const std::string& value, const std::string& name) {
  R = RowsToMatrix(ParseReals(value, name, 9).data());
  has_rot = true;
}

// The count of 3 passed to ParseReals is what the three indexed reads depend on.
Vec3 ParseVec(const std::string& value, const std::string& name) {
  const std::vector<Real> v = ParseReals(value, name, 3);
  return Vec3{v[0], v[1], v[2]};
}

// A negative tolerance is no tolerance at all: it would let the search stop short of the answer.
Real ParseTolerance(const std::string& value, const std::string& name) {
  // 0 is accepted and is the default: it asks for the exact minimum.
  const Real tol = ParseReal(value, name);
  if (tol < 0) throw UsageError{"option " + name + ": tolerance must not be negative"};
  return tol;
}

// Both options end up in one field, --first-contact as a limit of 1 plus a flag. The test is for a
// value being present, not for its size, so --max-pairs 0 followed by --first-contact is refused
// as well.
void SetMaxPairs(Options& o, std::int32_t max_pairs, bool first_contact) {
  if (o.max_pairs.has_value()) throw UsageError{"options --max-pairs and --first-contact exclude each other"};
  o.max_pairs = max_pairs;
  o.first_contact = first_contact;
}

// A row gives the name, the placeholder of its value or null for a plain switch, the group, the
// help text, and the function that takes the value and the option's name. A name may recur in
// different groups: --poses is a switch for frames and takes a file for batch. Two groups that
// share a name must not meet in one command, because FindOption would reach only the earlier row.
const OptionEntry kOptions[] = {
    {"--json", nullptr, kEveryCommand, "one JSON object per line on standard output, nothing else",
     [](Options& o, const std::string&, const std::string&) { o.json = true; }},
    {"--raw", nullptr, kEveryCommand, "vertex and face lines only: coordinates as written, no placement, no recentring",
     [](Options& o, const std::string&, const std::string&) { o.raw = true; }},
    {"--scale", "X", kEveryCommand,
     "scale every mesh by X (finite, above 0) in place of its default and its scale line",
     [](Options& o, const std::string& value, const std::string& name) {
       // Zero would collapse the mesh to a point and a negative scale would mirror it.
       const Real scale = ParseReal(value, name);
       // Written as a negated comparison, so a value that compares false with everything, such as
       // NaN, is refused too.
       if (!(scale > 0)) throw UsageError{"option " + name + ": the scale must be above 0, got " + value};
       o.scale = scale;
     }},
    {"--triangulate", nullptr, kEveryCommand,
     "fan every face of more than three corners into triangles (ids: the\n"
     "triangle's position), in place of the viewer's first three corners",
     [](Options& o, const std::string&, const std::string&) { o.triangulate = true; }},
    {"--help", nullptr, kEveryCommand, "print this command's usage and options",
     [](Options& o, const std::string&, const std::string&) { o.help = true; }},
    {"--spin1", "DEG", kPose, "first mesh turned about +z, as the viewer turns it",
     [](Options& o, const std::string& value, const std::string& name) { o.spin1 = ParseReal(value, name); }},
    {"--pos1", "X,Y,Z", kPose, "first mesh's translation",
     [](Options& o, const std::string& value, const std::string& name) { o.pos1 = ParseVec(value, name); }},
    {"--spin2", "DEG", kPose, "second mesh turned about +y",
     [](Options& o, const std::string& value, const std::string& name) { o.spin2 = ParseReal(value, name); }},
    {"--pos2", "X,Y,Z", kPose, "second mesh's translation",
     [](Options& o, const std::string& value, const std::string& name) { o.pos2 = ParseVec(value, name); }},
    {"--rot1", "R00,...,R22", kPose, "first mesh's rotation, nine numbers row by row; replaces --spin1",
     [](Options& o, const std::string& value, const std::string& name) { SetRot(o.rot1, o.has_rot1, value, name); }},
    {"--rot2", "R00,...,R22", kPose, "likewise for the second mesh; replaces --spin2",
     [](Options& o, const std::string& value, const std::string& name) { SetRot(o.rot2, o.has_rot2, value, name); }},
    {"--no-pose-check", nullptr, kPose, "take --rot1 and --rot2 as given, rotations or not",
     [](Options& o, const std::string&, const std::string&) { o.no_pose_check = true; }},
    {"--repeat", "N", kRepeat,
     "run the query N times (default 1) and time the median; each distance run\n"
     "starts from the closest triangles the one before left",
     [](Options& o, const std::string& value, const std::string& name) {
       // The lower bound of 1 is needed: RunCollide reads the result of its last run, and with no
       // runs there would be none.
       o.repeat = ParseInt(value, name, 1, 1000000000);
     }},
    {"--count", nullptr, kCount, "one line: the number of pairs, the result, the counters (--json keeps the pairs)",
     [](Options& o, const std::string&, const std::string&) { o.count = true; }},
    {"--rel-tol", "X", kTolerance, "relative tolerance (default 0)",
     [](Options& o, const std::string& value, const std::string& name) {
       o.rel_tol = ParseTolerance(value, name);
       // Records that the option was given, which the value cannot show when it is 0, the same as
       // the default.
       o.has_tolerance = true;
     }},
    {"--abs-tol", "Y", kTolerance, "absolute tolerance (default 0)",
     [](Options& o, const std::string& value, const std::string& name) {
       // Goes through the same check as --rel-tol and sets the same flag, which therefore means
       // that at least one of the two was given.
       o.abs_tol = ParseTolerance(value, name);
       o.has_tolerance = true;
     }},
    {"--ticks", "N", kReplay, "idle ticks to replay (default 1600, one cycle)",
     [](Options& o, const std::string& value, const std::string& name) {
       // 0 is allowed here, unlike for --every, whose step must be at least 1 to move forward.
       o.ticks = ParseInt(value, name, 0, 2000000000);
     }},
    {"--every", "K", kReplay, "run a frame's queries every K ticks (default 1)",
     [](Options& o, const std::string& value, const std::string& name) {
       // Starts at 1, as a step of 0 ticks would name no next frame.
       o.every = ParseInt(value, name, 1, 2000000000);
     }},
    {"--poses", nullptr, kReplay,
     "write the frames' poses instead, one line a frame, as batch reads them\n"
     "(not with --json)",
     [](Options& o, const std::string&, const std::string&) { o.frame_poses = true; }},
    {"--max-pairs", "K", kPairLimit, "stop at the first K pairs the query finds (default 0: every pair)",
     [](Options& o, const std::string& value, const std::string& name) {
       // The upper bound is the largest 32-bit signed integer, so the cast cannot change the
       // number. 0 passes and stands for every pair.
       SetMaxPairs(o, static_cast<std::int32_t>(ParseInt(value, name, 0, 2147483647)), false);
     }},
    {"--first-contact", nullptr, kPairLimit, "--max-pairs 1: whether the meshes touch at all",
     [](Options& o, const std::string&, const std::string&) { SetMaxPairs(o, 1, true); }},
    {"--query", "KIND", kBatch, "collide, clearance or distance: the query asked at every pose",
     [](Options& o, const std::string& value, const std::string& name) {
       // Only the exact lower-case words pass, so the command can compare against these three
       // strings without a case for anything else.
       if (value != "collide" && value != "clearance" && value != "distance")
         throw UsageError{"option " + name + ": expected collide, clearance or distance, got \"" + value + "\""};
       o.query = value;
     }},
    {"--clearance", "D", kBatch, "with --query clearance: the clearance asked about (0 or more)",
     [](Options& o, const std::string& value, const std::string& name) {
       // The word "option" is added so that the message tells this value from the clearance
       // command's operand, which goes through the same parser as "clearance D".
       o.clearance = ParseClearance(value, "option " + name);
     }},
    {"--threads", "N", kBatch, "at most N threads (default 0: every core; 1: this thread only)",
     [](Options& o, const std::string& value, const std::string& name) {
       // The range fits an int, so the cast loses nothing.
       o.threads = static_cast<int>(ParseInt(value, name, 0, 4096));
     }},
    {"--chain", "K", kBatch,
     "with --query distance: runs of K poses, each pose starting from where\n"
     "the one before left the closest triangles (default 1: each from the\n"
     "cold start); \"all\": one run, as the viewer's frames do",
     [](Options& o, const std::string& value, const std::string& name) {
       // "all" becomes the largest size there is, so that one run holds however many poses arrive
       // and no separate flag is needed. The numeric bound is the largest long long, which is what
       // ParseInt returns.
       o.chain = value == "all" ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(ParseInt(value, name, 0, 9223372036854775807LL));
     }},
    {"--poses", "FILE", kBatch, "read the poses from FILE (default, or -: standard input)",
     [](Options& o, const std::string& value, const std::string&) { o.poses_file = value; }},
    {"--no-pose-check", nullptr, kBatch, "take every pose line's R1 and R2 as given, rotations or not",
     [](Options& o, const std::string&, const std::string&) { o.no_pose_check = true; }},
    {"--contact-first", nullptr, kContactFirst,
     "a first-contact collision test first: at contact the distance is 0 with\n"
     "the touching pair's points, and the descent does not run",
     [](Options& o, const std::string&, const std::string&) { o.contact_first = true; }},
    {"--query", "KIND", kScene, "collide (default), clearance or distance: what is asked of the object pairs",
     [](Options& o, const std::string& value, const std::string& name) {
       // RunScene treats whatever is neither collide nor clearance as distance, so a word added
       // here needs a branch there, and CheckFitsTheQuery has to know which options go with it.
       if (value != "collide" && value != "clearance" && value != "distance")
         throw UsageError{"option " + name + ": expected collide, clearance or distance, got \"" + value + "\""};
       o.query = value;
     }},
    {"--mode", "MODE", kScene,
     "with --query collide: any (stop at the first colliding pair), pairs\n"
     "(default: every colliding pair, its first contact) or triangles\n"
     "(every colliding pair with every triangle pair)",
     [](Options& o, const std::string& value, const std::string& name) {
       // ModeOf turns any word it does not know into pairs, so this check is what keeps a misspelt
       // mode from being answered as another one.
       if (value != "any" && value != "pairs" && value != "triangles")
         throw UsageError{"option " + name + ": expected any, pairs or triangles, got \"" + value + "\""};
       o.mode = value;
     }},
    {"--clearance", "D", kScene, "with --query clearance: the pairs closer than D (0 or more) are reported",
     [](Options& o, const std::string& value, const std::string& name) {
       // Stored as an optional, which lets CheckFitsTheQuery tell a clearance of 0 from none at
       // all.
       o.clearance = ParseClearance(value, "option " + name);
     }},
    {"--max-distance", "D", kScene,
     "with --query distance: every pair within D (0 or more), not only the\n"
     "closest pair of all",
     [](Options& o, const std::string& value, const std::string& name) {
       // Being present matters as much as the value: --max-distance 0 lists the pairs at distance
       // 0, while leaving the option out reports the single closest pair.
       o.max_distance = ParseClearance(value, "option " + name);
     }},
    {"--threads", "N", kScene, "with --states: at most N threads (default 0: every core; 1: this thread)",
     [](Options& o, const std::string& value, const std::string& name) {
       // CheckFitsTheQuery later refuses a number other than 0 unless --states is given as well;
       // that cannot be decided here, since --states may come after this option.
       o.threads = static_cast<int>(ParseInt(value, name, 0, 4096));
     }},
    {"--states", "FILE", kScene,
     "whether the scene collides at each state of FILE (-: standard input),\n"
     "one state a line: 12 numbers per moving object, R row by row then T",
     [](Options& o, const std::string& value, const std::string&) { o.states_file = value; }},
    {"--no-pose-check", nullptr, kScene, "take every pose of the scene file and the states as given, rotations or not",
     [](Options& o, const std::string&, const std::string&) { o.no_pose_check = true; }},
    {"--points", "FILE", kPoints, "read the points from FILE, three numbers a line (default, or -: standard input)",
     [](Options& o, const std::string& value, const std::string&) { o.points_file = value; }},
    {"--signed", nullptr, kPoints, "the signed distance, negative inside, and the side (a closed mesh only)",
     [](Options& o, const std::string&, const std::string&) { o.signed_distance = true; }},
    {"--inside", nullptr, kPoints, "only the side: inside, outside or surface, decided exactly (a closed mesh only)",
     [](Options& o, const std::string&, const std::string&) { o.inside = true; }},
    {"--max-distance", "D", kPoints, "only triangles within D count (0 or more); farther points answer inf",
     [](Options& o, const std::string& value, const std::string& name) {
       const Real d = ParseReal(value, name);
       // 0 is let through, so that only triangles the point lies on count.
       if (d < 0) throw UsageError{"option " + name + ": expected a distance of 0 or more, got " + value};
       o.max_distance = d;
     }},
    {"--shape", "NX,NY,NZ", kGrid, "the grid's points along x, y and z, each 1 or more",
     [](Options& o, const std::string& value, const std::string& name) {
       // Splits the value at its commas and parses each piece. For "8,16,4" the first comma is at
       // 1 and gives 8, begin moves to 2, the comma at 4 gives 16, begin moves to 5, and with no
       // comma left the rest gives 4.
       std::vector<long long> sides;
       std::size_t begin = 0;
       for (;;) {
         const std::size_t comma = value.find(',', begin);
         // With no further comma the length is npos, which takes the rest of the string. After a
         // trailing comma begin equals the string's length, which substr still accepts; the piece
         // is then empty.
         sides.push_back(ParseInt(value.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin),
                                  name, 1, std::numeric_limits<long long>::max()));
         // Tested after the piece is stored, so the last side is not lost and a value without
         // commas yields one side.
         if (comma == std::string::npos) break;
         begin = comma + 1;
       }
       // Counted after the whole value is split, so the message can say how many sides were given:
       // "8,16" is reported as 2.
       if (sides.size() != 3)
         throw UsageError{"option " + name + ": expected three sides NX,NY,NZ, got " + std::to_string(sides.size())};
       o.grid_shape = sides;
     }},
    {"--pad", "P", kGrid, "the box of the mesh's triangles grown by P on every side (default: a tenth of\n"
     "its longest side)",
     [](Options& o, const std::string& value, const std::string& name) {
       const Real pad = ParseReal(value, name);
       // 0 is allowed and keeps the box tight around the triangles. That differs from leaving the
       // option out, which pads by a tenth of the longest side.
       if (pad < 0) throw UsageError{"option " + name + ": expected 0 or more, got " + value};
       o.pad = pad;
     }},
    {"--out", "GRID.npy", kGrid, "write the grid there, numpy's .npy format (float64, C order, shape NX,NY,NZ)",
     [](Options& o, const std::string& value, const std::string&) { o.out_file = value; }},
    {"--threads", "N", kPointThreads, "at most N threads (default 0: every core; 1: this thread only)",
     [](Options& o, const std::string& value, const std::string& name) {
       o.threads = static_cast<int>(ParseInt(value, name, 0, 4096));
     }},
    {"--tolerance", "X", kDepth, "the certified interval's largest width, a length above 0 (needed)",
     [](Options& o, const std::string& value, const std::string& name) {
       const Real tol = ParseReal(value, name);
       // Two tests, because infinity is above 0 and would pass the first, yet an interval that
       // wide would certify nothing.
       if (!(tol > 0) || !std::isfinite(tol))
         throw UsageError{"option " + name + ": expected a length above 0, got " + value};
       o.depth_tolerance = tol;
     }},
};

// The usage text of each group: the bits, the synopsis and a heading. Square brackets mark what
// may be left out, so batch's --query, the grid's --shape and --out, and the depth's --tolerance
// stand without them. The names repeat those in kOptions, so an option added, renamed or removed
// there has to be changed here by hand.
const GroupEntry kGroups[] = {
    {kEveryCommand, "[--json] [--raw] [--scale X] [--triangulate]", "every command"},
    {kPose, "[pose] [--no-pose-check]", "pose, each mesh at the identity unless given"},
    {kRepeat, "[--repeat N]", "timing"},
    {kCount, "[--count]", "pairs"},
    {kTolerance, "[--rel-tol X] [--abs-tol Y]", "tolerances"},
    {kReplay, "[--ticks N] [--every K] [--poses]", "replay"},
    {kPairLimit, "[--max-pairs K | --first-contact]", "pair limit"},
    {kBatch, "--query KIND [--clearance D] [--threads N] [--chain K] [--poses FILE] [--no-pose-check]",
     "the query and its poses"},
    {kContactFirst, "[--contact-first]", "distance at contact"},
    {kScene,
     "[--query KIND] [--mode MODE] [--clearance D] [--max-distance D] [--threads N] [--states FILE] "
     "[--no-pose-check]",
     "the scene's query"},
    {kPoints, "[--points FILE] [--signed | --inside] [--max-distance D]", "the points"},
    {kGrid, "--shape NX,NY,NZ [--pad P] --out GRID.npy", "the grid"},
    {kPointThreads, "[--threads N]", "threads"},
    {kDepth, "--tolerance X", "penetration depth"},
};

// A row gives the name, the number of files, the name of an extra operand or null, the accepted
// groups, the description and the function to run. Only clearance has an operand, its D. For scene
// the one file is the scene file, which names the meshes itself. Adding a group to a row makes its
// options valid for that command, so the function has to honour them, and none may share a name
// with an option the row already accepts.
const CommandEntry kCommands[] = {
    {"info", 1, nullptr, kEveryCommand,
     "read FILE as the viewer does and describe the placed mesh: scale, centre, bounding box", RunInfo},
    {"build", 1, nullptr, kEveryCommand,
     "also build its hierarchy and describe it: size, depth, build time, root volume", RunBuild},
    {"collide", 2, nullptr, kEveryCommand | kPose | kRepeat | kCount | kPairLimit,
     "every intersecting triangle pair of the two posed meshes, in the order found", RunCollide},
    {"distance", 2, nullptr, kEveryCommand | kPose | kRepeat | kTolerance | kContactFirst,
     "the minimum distance of the two posed meshes and a closest point on each", RunDistance},
    {"clearance", 2, "D", kEveryCommand | kPose,
     "whether the two posed meshes come closer than D, with a witness pair if so", RunClearance},
    {"depth", 2, nullptr, kEveryCommand | kPose | kRepeat | kDepth,
     "the signed distance of two closed posed meshes (minus the penetration depth), certified", RunDepth},
    {"frames", 2, nullptr, kEveryCommand | kReplay,
     "replay the viewer headless, one line a frame (the pairs only with --json)", RunFrames},
    {"batch", 2, nullptr, kEveryCommand | kBatch | kPairLimit | kTolerance | kContactFirst,
     "one query at many poses, read one pose pair a line, answered on every core", RunBatch},
    {"scene", 1, nullptr, kEveryCommand | kScene,
     "the colliding, close or closest object pairs of a scene file of many posed meshes", RunScene},
    {"points", 1, nullptr, kEveryCommand | kPoints | kPointThreads,
     "per point read, its distance, closest point and feature, or its side, on every core", RunPoints},
    {"sdf", 1, nullptr, kEveryCommand | kGrid | kPointThreads,
     "the signed distance on a grid over the mesh's box, written as a numpy .npy file", RunSdf},
};

}  // namespace

// These three hand out the bounds of the static tables, so the rows stay valid for the life of the
// program and come in the order written above.
Rows<OptionEntry> OptionTable() { return {std::begin(kOptions), std::end(kOptions)}; }
Rows<GroupEntry> GroupTable() { return {std::begin(kGroups), std::end(kGroups)}; }
Rows<CommandEntry> CommandTable() { return {std::begin(kCommands), std::end(kCommands)}; }

// Compares whole names, so an abbreviation such as "dist" is not found. The result points into the
// table and is null for an unknown name, which the caller has to test.
const CommandEntry* FindCommand(const std::string& name) {
  for (const CommandEntry& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Both the name and the group must match. With batch's groups, "--poses" passes over the replay
// row, whose bit is not among them, and stops at the row that takes a file. Null can mean a name
// that does not exist or one that belongs to other commands; a second call with every bit set
// tells the two apart.
const OptionEntry* FindOption(const std::string& name, unsigned groups) {
  for (const OptionEntry& option : kOptions)
    if (name == option.name && (groups & option.group) != 0) return &option;
  return nullptr;
}

}  // namespace proximity
