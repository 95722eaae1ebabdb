// Reads a child's standard output on a thread of its own until the pipe
// ends, so the caller can wait on the process with a timeout. Internal to
// checker/platform/windows.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "platform/windows/wide.h"

namespace checker::platform::win {

class PipeReader {
 public:
  // Output past limit bytes is read and dropped, so a child that writes
  // without end neither blocks nor eats the memory.
  explicit PipeReader(std::size_t limit) : limit_(limit) {}
  // Stops the thread if it still runs.
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Starts reading pipe (borrowed: it must outlive the reader). False when
  // no thread could be started.
  bool start(HANDLE pipe);
  // Waits at most milliseconds for the pipe to end (every writer gone).
  // True once it has.
  bool waitForEnd(DWORD milliseconds);
  // Ends the reading while a writer still holds the pipe. A cancel that
  // lands between two reads cancels nothing, so it is repeated, with a
  // short wait each time, until the thread has seen it.
  void stop();
  // What was read, at most limit bytes; only after the pipe ended or stop().
  std::string takeOutput() { return std::move(output_); }

 private:
  static DWORD WINAPI run(void* self);

  std::size_t limit_;
  HANDLE pipe_ = nullptr;
  UniqueHandle thread_;
  std::atomic<bool> stopping_{false};
  std::string output_;
};

}  // namespace checker::platform::win
