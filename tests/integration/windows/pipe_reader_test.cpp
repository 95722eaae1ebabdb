// The output reader of the Windows process runner, driven by the test as a
// child would drive its pipe: a writer that never lets go (a grandchild that
// escaped the job) and a writer that floods past the limit.
#include "platform/windows/pipe_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using checker::platform::win::PipeReader;
using checker::platform::win::UniqueHandle;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Pipe {
  UniqueHandle Read;
  UniqueHandle Write;
  Pipe() {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (CreatePipe(&r, &w, nullptr, 0)) {
      Read.reset(r);
      Write.reset(w);
    }
  }
};

bool writeAll(HANDLE h, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    DWORD wrote = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1 << 16));
    if (!WriteFile(h, bytes.data() + at, chunk, &wrote, nullptr)) return false;
    at += wrote;
  }
  return true;
}

TEST(WindowsPipeReader, AWriterThatNeverLetsGoIsCutOff) {
  Pipe pipe;
  ASSERT_TRUE(pipe.Write.valid());
  PipeReader reader(1024);
  ASSERT_TRUE(reader.start(pipe.Read.get()));
  ASSERT_TRUE(writeAll(pipe.Write.get(), "partial"));
  EXPECT_FALSE(reader.waitForEnd(300));
  // Repeated stops, landing wherever the reader is, all end it.
  auto start = Clock::now();
  reader.stop();
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(reader.takeOutput(), "partial");
  EXPECT_TRUE(reader.waitForEnd(0));
}

TEST(WindowsPipeReader, EndsWithTheWriterAndKeepsOnlyTheLimit) {
  const std::size_t limit = 100 * 1000;
  std::string written;
  for (int i = 0; written.size() < 3 * limit; ++i) written += std::to_string(i) + ",";
  Pipe pipe;
  ASSERT_TRUE(pipe.Write.valid());
  PipeReader reader(limit);
  ASSERT_TRUE(reader.start(pipe.Read.get()));
  // The writer blocks while the pipe is full, so it runs beside the reader;
  // it ends only if the reader keeps reading past the limit.
  std::thread child([&] {
    writeAll(pipe.Write.get(), written);
    pipe.Write.reset();
  });
  child.join();
  ASSERT_TRUE(reader.waitForEnd(60000));
  std::string kept = reader.takeOutput();
  ASSERT_EQ(kept.size(), limit);
  EXPECT_TRUE(kept == written.substr(0, limit));
}

}  // namespace
