/*
 * Drains a pipe on a worker thread into one string. The thread appends to output_ without a lock,
 * so the string may be taken only after a wait has shown that the thread is finished. Destruction
 * stops the thread first, because it works through a raw pointer to the reader.
 */
#include "platform/windows/pipe_reader.h"

#include <algorithm>

namespace checker::platform::win {

PipeReader::~PipeReader() {
  stop();
}

bool PipeReader::start(HANDLE pipe) {
  pipe_ = pipe;
  thread_.reset(CreateThread(nullptr, 0, &PipeReader::run, this, 0, nullptr));
  return thread_.valid();
}

DWORD WINAPI PipeReader::run(void* self) {
  auto* reader = static_cast<PipeReader*>(self);
  char buf[4096];
  while (!reader->stopping_) {
    DWORD got = 0;
    if (!ReadFile(reader->pipe_, buf, sizeof(buf), &got, nullptr) || got == 0) break;
    // The min keeps the unsigned subtraction from wrapping. With a limit of 5000 and 4096 bytes
    // held, a full read adds 904 bytes and later ones add none.
    std::size_t room = reader->limit_ - std::min(reader->limit_, reader->output_.size());
    reader->output_.append(buf, std::min<std::size_t>(room, got));
  }
  return 0;
}

bool PipeReader::waitForEnd(DWORD milliseconds) {
  return !thread_.valid() || WaitForSingleObject(thread_.get(), milliseconds) == WAIT_OBJECT_0;
}

void PipeReader::stop() {
  if (!thread_.valid()) return;
  stopping_ = true;
  while (WaitForSingleObject(thread_.get(), 0) != WAIT_OBJECT_0) {
    CancelSynchronousIo(thread_.get());
    WaitForSingleObject(thread_.get(), 50);
  }
  thread_.reset();
}

}  // namespace checker::platform::win
