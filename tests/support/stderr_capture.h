// Capturing what the library writes on standard error, for the tests and the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

/// Collects what is written through stderr while it lives. glibc's stderr is an ordinary variable, so
/// the library's fprintf(stderr, ...) lands in a memory stream, while the sanitizers and the test
/// framework's own reports, which write to file descriptor 2 directly, still reach the terminal.
class StderrCapture {
 public:
  StderrCapture() : saved_(stderr), stream_(open_memstream(&buffer_, &size_)) {
    if (stream_ != nullptr) stderr = stream_;
  }
  ~StderrCapture() {
    Restore();
    std::free(buffer_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  /// Stops capturing and returns everything written so far.
  std::string Take() {
    Restore();
    return buffer_ == nullptr ? std::string() : std::string(buffer_, size_);
  }

 private:
  void Restore() {
    if (stream_ != nullptr) {
      std::fflush(stream_);
      stderr = saved_;
      std::fclose(stream_);
      stream_ = nullptr;
    }
  }
  std::FILE* saved_;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

/// What f writes on stderr while it runs.
template <typename F>
std::string StderrOf(F&& f) {
  StderrCapture capture;
  f();
  return capture.Take();
}
