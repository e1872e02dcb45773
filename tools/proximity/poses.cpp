#include "poses.h"

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The numbers of one line, blank- or comma-separated; a comma stands between two numbers.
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
      char* stop = nullptr;
      const Real value = std::strtod(word.c_str(), &stop);
      if (stop == word.c_str() || *stop != '\0') throw UsageError{where + ": malformed number \"" + word + "\""};
      values.push_back(value);
      after_number = true;
      after_comma = false;
      i = end;
    }
  }
  if (after_comma) throw UsageError{where + ": a comma must stand between two numbers"};
  return values;
}

// Every pose of `in`: one pose pair a line, blank lines and everything from a # on skipped. `source`
// names the input in messages.
PoseInput ReadPoses(std::FILE* in, const std::string& source) {
  PoseInput input;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  long long number = 0;
  for (ssize_t length; (length = ::getline(&buffer, &capacity, in)) >= 0;) {
    ++number;
    std::string line(buffer, static_cast<std::size_t>(length));
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const std::string where = source + ":" + std::to_string(number);
    std::vector<Real> v;
    try {
      v = LineNumbers(line, where);
    } catch (...) {
      std::free(buffer);
      throw;
    }
    if (v.empty()) continue;
    if (v.size() != 24) {
      std::free(buffer);
      throw UsageError{where + ": expected 24 numbers, got " + std::to_string(v.size())};
    }
    input.poses.push_back(
        PosePair{RowsToMatrix(&v[0]), Vec3{v[9], v[10], v[11]}, RowsToMatrix(&v[12]), Vec3{v[21], v[22], v[23]}});
    input.lines.push_back(number);
  }
  std::free(buffer);
  if (std::ferror(in)) throw UsageError{source + ": cannot read: " + std::strerror(errno)};
  return input;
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

PoseInput ReadPoseInput(const Options& o) {
  if (!o.poses_file.has_value() || *o.poses_file == "-") return ReadPoses(stdin, "poses");
  std::FILE* in = std::fopen(o.poses_file->c_str(), "r");
  if (in == nullptr) throw UsageError{*o.poses_file + ": cannot open: " + std::strerror(errno)};
  try {
    PoseInput input = ReadPoses(in, *o.poses_file);
    std::fclose(in);
    return input;
  } catch (...) {
    std::fclose(in);
    throw;
  }
}

}  // namespace proximity
