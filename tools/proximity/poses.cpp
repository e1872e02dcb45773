#include "poses.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "exit_status.h"
#include "meshes.h"
#include "numbers.h"
#include "output.h"
#include "viewer_state.h"

using namespace pqp;

namespace proximity {

namespace {

void AppendReals(std::string& out, const Real* values, int n) {
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    out += G17(values[i]);
  }
}

// The numbers of one line, blank- or comma-separated; a comma stands between two numbers. Each must
// be finite, as the single commands' pose options must.
std::vector<Real> LineNumbers(const std::string& line, const std::string& where) {
  std::vector<Real> values;
  bool after_number = false, after_comma = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == ',') {
      if (!after_number) throw UsageError{where + ": a comma must stand between two numbers"};
      after_number = false;
      after_comma = true;
      ++i;
    } else {
      std::size_t end = i;
      while (end < line.size() && line[end] != ',' && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
      const std::string word = line.substr(i, end - i);
      const std::optional<Real> value = WholeFinite(word);
      if (!value.has_value()) throw UsageError{where + ": malformed number " + QuotedForMessage(word)};
      values.push_back(*value);
      after_number = true;
      after_comma = false;
      i = end;
    }
  }
  if (after_comma) throw UsageError{where + ": a comma must stand between two numbers"};
  return values;
}

// The longest line a pose input may have: a pose's 24 numbers at 17 digits take under 700 bytes, so
// this leaves room for any comment while a stream without line breaks (a device, a binary file) is
// refused at its first MiB instead of filling memory.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Lines of a stream ending in "\n", "\r\n" or a lone "\r", as the mesh reader takes them. Every read
// failure is an error, so that only the stream's true end ends the input.
class LineReader {
 public:
  LineReader(std::FILE* in, const std::string& source) : in_(in), source_(source) {}

  // The next line, without its break, in `line`; false at the end of the input.
  bool Next(std::string& line, long long number) {
    line.clear();
    for (;;) {
      if (pos_ == size_ && !Fill()) return !line.empty();
      const char c = buffer_[pos_++];
      const bool second_half_of_crlf = after_cr_ && c == '\n';
      after_cr_ = c == '\r';
      if (second_half_of_crlf) continue;
      if (c == '\n' || c == '\r') return true;
      if (line.size() == kMaxLineBytes)
        throw UsageError{source_ + ":" + std::to_string(number) + ": a line longer than " +
                         std::to_string(kMaxLineBytes) + " bytes"};
      line += c;
    }
  }

 private:
  bool Fill() {
    pos_ = 0;
    size_ = std::fread(buffer_, 1, sizeof buffer_, in_);
    if (size_ > 0) return true;
    if (std::ferror(in_)) throw UsageError{source_ + ": cannot read: " + std::strerror(errno)};
    return false;
  }

  std::FILE* in_;
  const std::string& source_;
  char buffer_[1 << 16];
  std::size_t pos_ = 0, size_ = 0;
  bool after_cr_ = false;  // the last byte was a "\r": a "\n" next belongs to its break
};

// Every line of `in` with numbers on it, blank lines and everything from a # on skipped: on_line is
// given the numbers, the line's number and its name in messages (`source`:line).
template <typename OnLine>
void ReadNumberLines(std::FILE* in, const std::string& source, OnLine on_line) {
  LineReader reader(in, source);
  std::string line;
  for (long long number = 1; reader.Next(line, number); ++number) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const std::string where = source + ":" + std::to_string(number);
    const std::vector<Real> v = LineNumbers(line, where);
    if (v.empty()) continue;
    on_line(v, number, where);
  }
}

// Every pose of `in`: one pose pair a line. `source` names the input in messages. Unless told not to,
// each rotation must be one.
PoseInput ReadPoses(std::FILE* in, const std::string& source, bool check_rotations) {
  PoseInput input;
  ReadNumberLines(in, source, [&](const std::vector<Real>& v, long long number, const std::string& where) {
    if (v.size() != 24) throw UsageError{where + ": expected 24 numbers, got " + std::to_string(v.size())};
    const PosePair pose{RowsToMatrix(&v[0]), Vec3{v[9], v[10], v[11]}, RowsToMatrix(&v[12]),
                        Vec3{v[21], v[22], v[23]}};
    if (check_rotations) {
      CheckRotation(pose.R1, where + ": R1");
      CheckRotation(pose.R2, where + ": R2");
    }
    input.poses.push_back(pose);
    input.lines.push_back(number);
  });
  return input;
}

// Every state of `in`: `moving` poses a line, 12 numbers each.
StateInput ReadStates(std::FILE* in, const std::string& source, std::size_t moving, bool check_rotations) {
  StateInput input;
  ReadNumberLines(in, source, [&](const std::vector<Real>& v, long long number, const std::string& where) {
    if (v.size() != 12 * moving)
      throw UsageError{where + ": expected " + std::to_string(12 * moving) + " numbers (12 for each of " +
                       std::to_string(moving) + " moving object" + (moving == 1 ? "" : "s") + "), got " +
                       std::to_string(v.size())};
    for (std::size_t k = 0; k < moving; ++k) {
      const Pose pose{RowsToMatrix(&v[12 * k]), Vec3{v[12 * k + 9], v[12 * k + 10], v[12 * k + 11]}};
      if (check_rotations) CheckRotation(pose.R, where + ": moving object " + std::to_string(k) + "'s R");
      input.poses.push_back(pose);
    }
    input.lines.push_back(number);
  });
  return input;
}

// Refuses an input that is neither a regular file nor a stream with an end (a pipe, a FIFO, a
// socket): a device such as /dev/zero never ends, a terminal waits, a directory has no lines.
void CheckKind(const struct stat& st, const std::string& source) {
  if (S_ISDIR(st.st_mode)) throw UsageError{source + ": is a directory"};
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))
    throw UsageError{source + ": not a regular file or a pipe"};
}

void CheckOpenKind(int fd, const std::string& source) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw UsageError{source + ": cannot read: " + std::strerror(errno)};
  CheckKind(st, source);
}

}  // namespace

PosePair PoseOf(const Options& o) {
  // The spins are turned into matrices by the viewer's own code, so a pose given here is the one the
  // viewer would query.
  const PosePair p{o.has_rot1 ? o.rot1 : FirstRotation(o.spin1), o.pos1, o.has_rot2 ? o.rot2 : SecondRotation(o.spin2),
                   o.pos2};
  for (const Vec3* T : {&p.T1, &p.T2}) {
    const Real largest = std::max({std::fabs(T->x), std::fabs(T->y), std::fabs(T->z)});
    if (largest > kExactTo) {
      std::fprintf(stderr,
                   "proximity: warning: a translation of magnitude %s lies beyond %s, where answers stop being exact\n",
                   TextReal(largest).c_str(), TextReal(kExactTo).c_str());
      break;
    }
  }
  return p;
}

std::string PoseLine(const PosePair& pose) {
  std::string out;
  AppendReals(out, &pose.R1.e[0][0], 9);
  AppendReals(out, pose.T1.data(), 3);
  AppendReals(out, &pose.R2.e[0][0], 9);
  AppendReals(out, pose.T2.data(), 3);
  return out;
}

namespace {

// What `read` reads from `file`, or from standard input (named `stdin_name`) without one or for "-";
// the input must be a regular file or a stream with an end.
template <typename Read>
auto ReadInput(const std::optional<std::string>& file, const char* stdin_name, Read read) {
  if (!file.has_value() || *file == "-") {
    CheckOpenKind(STDIN_FILENO, stdin_name);
    return read(stdin, std::string(stdin_name));
  }
  const std::string& path = *file;
  // Looked at before it is opened: opening a device can wait or act (a tape, a terminal).
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) CheckKind(st, path);
  std::FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) throw UsageError{path + ": cannot open: " + std::strerror(errno)};
  try {
    CheckOpenKind(::fileno(in), path);
    auto input = read(in, path);
    std::fclose(in);
    return input;
  } catch (...) {
    std::fclose(in);
    throw;
  }
}

}  // namespace

PoseInput ReadPoseInput(const Options& o) {
  const bool check = !o.no_pose_check;
  return ReadInput(o.poses_file, "poses",
                   [&](std::FILE* in, const std::string& source) { return ReadPoses(in, source, check); });
}

StateInput ReadStateInput(const Options& o, std::size_t moving) {
  const bool check = !o.no_pose_check;
  return ReadInput(o.states_file, "states", [&](std::FILE* in, const std::string& source) {
    return ReadStates(in, source, moving, check);
  });
}

}  // namespace proximity
