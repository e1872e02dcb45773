// Running a program of this project as a user would, for the tests that drive executables.
#pragma once

#include <string>
#include <vector>

/// What a finished program left: its exit status and everything it wrote.
struct RunResult {
  int status = -1;  ///< exit status, or -1 if the program did not exit normally
  std::string out;
  std::string err;
};

/// Runs exe with args (no shell) in the current directory, standard output and standard error each
/// captured in a file of its own, so that neither stream can block the other.
RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args);

#ifdef PROXIMITY_EXE
/// Runs the `proximity` program of this build (the test target defines PROXIMITY_EXE) with args.
inline RunResult RunProximity(const std::vector<std::string>& args) { return RunProgram(PROXIMITY_EXE, args); }
#endif
