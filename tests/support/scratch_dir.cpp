/*
 * Ties a temporary folder and the process's working directory to object lifetimes: constructors
 * acquire or throw, destructors undo. Nested WorkingDirectory objects must end in reverse order.
 */
#include "scratch_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "pqp_test_XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  dir_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string ScratchDir::Path(const std::string& name) const { return (dir_ / name).string(); }

std::string ScratchDir::Write(const std::string& name, const std::string& bytes) const {
  const std::string path = Path(name);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

// previous_ is saved before chdir; if entering fails, the destructor does not run and the
// directory is unchanged.
WorkingDirectory::WorkingDirectory(const std::string& dir) : previous_(fs::current_path()) {
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("cannot enter " + dir);
}

WorkingDirectory::~WorkingDirectory() {
  // A test left in the wrong folder would read other files than it names: stop rather than go on.
  if (chdir(previous_.c_str()) != 0) std::abort();
}
