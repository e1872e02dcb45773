/*
 * Forks a child whose two output streams go to files in a scratch directory, waits for it to end,
 * then reads both files into the result.
 */
#include "run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "scratch_dir.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

RunResult RunProgram(const std::string& exe, const std::vector<std::string>& args) {
  const ScratchDir dir;
  const std::string out_path = dir.Path("out");
  const std::string err_path = dir.Path("err");

  // execv wants writable char pointers, so these copies own the storage argv points into and must
  // outlive the call.
  std::string program = exe;
  std::vector<std::string> copies = args;
  std::vector<char*> argv{program.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);  // nothing buffered may be written twice by the child
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit keeps the child from running the parent's exit handlers. A failed redirection or exec
    // therefore shows up as status 127, not -1.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  RunResult r;
  int wstatus = 0;
  // A failed fork, a failed wait or death by a signal leaves status at -1.
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = Slurp(out_path);
  r.err = Slurp(err_path);
  return r;
}
