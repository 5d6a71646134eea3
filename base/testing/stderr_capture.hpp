#pragma once
// Captures what the process writes to standard error while it lives (tests of diagnostic lines).
#include <unistd.h>

#include <cstdio>
#include <string>

namespace noreth::testing {

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() { text(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written so far, while the capture goes on. Read at offsets of its own: other
  // threads may write meanwhile, and they share the file's position.
  std::string peek() {
    if (file_ == nullptr) return captured_;
    std::fflush(stderr);
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n =
          ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(out.size()));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // What was written so far; the capture ends at the first call.
  std::string text() {
    if (file_ == nullptr) return captured_;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::rewind(file_);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) captured_.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
    return captured_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string captured_;
};

}  // namespace noreth::testing
