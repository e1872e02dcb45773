// Temporary folders and working directories for the tests that read and write files.
#pragma once

#include <filesystem>
#include <string>

/// A private folder under the system's temporary directory, removed with everything in it when the
/// object goes away. Throws std::runtime_error when it cannot be made.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  /// The full path of name inside the folder (nothing is created).
  std::string Path(const std::string& name) const;
  /// Writes bytes to name, byte for byte, and returns its full path; throws when it cannot.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path dir_;
};

/// Makes dir the working directory while it lives, for code that opens files by bare name; the
/// previous one is restored on destruction. Throws std::runtime_error when dir cannot be entered.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};
