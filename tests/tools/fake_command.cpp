// A stand-in for a system command (ping, and anything else a test needs),
// copied into a test's folder under the command's name. Portable C++ only, so
// the Windows build reuses it. Its behaviour comes from the environment:
//   FAKE_CMD_OUTPUT       text written to standard output (bytes as given)
//   FAKE_CMD_OUTPUT_FILE  file whose bytes are written to standard output
//   FAKE_CMD_STDERR       text written to standard error
//   FAKE_CMD_SLOW_MS      pause this long after each line of output
//   FAKE_CMD_CLOSE_STDOUT "1": close standard output before hanging
//   FAKE_CMD_WRITTEN_FILE file made once the output is written (and closed
//                         if asked), before hanging: a test's sign that the
//                         command got that far
//   FAKE_CMD_HANG_MS      then sleep this long before exiting
//   FAKE_CMD_EXIT         exit status (default 0)
//   FAKE_CMD_ARGS_FILE    file that receives argv[1..], one per line, and
//                         whether standard input was empty ("stdin-empty")
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

long envNumber(const char* name, long fallback) {
  std::string value = env(name);
  return value.empty() ? fallback : std::strtol(value.c_str(), nullptr, 10);
}

void sleepMs(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
  std::string argsFile = env("FAKE_CMD_ARGS_FILE");
  if (!argsFile.empty()) {
    std::ofstream out(argsFile, std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    int c = std::getchar();
    out << (c == EOF ? "stdin-empty" : "stdin-had-data") << "\n";
  }

  std::string output = env("FAKE_CMD_OUTPUT");
  std::string file = env("FAKE_CMD_OUTPUT_FILE");
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    output = text.str();
  }
  std::string errors = env("FAKE_CMD_STDERR");
  if (!errors.empty()) {
    std::fwrite(errors.data(), 1, errors.size(), stderr);
    std::fflush(stderr);
  }

  long slow = envNumber("FAKE_CMD_SLOW_MS", 0);
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    end = end == std::string::npos ? output.size() : end + 1;
    std::fwrite(output.data() + start, 1, end - start, stdout);
    std::fflush(stdout);
    start = end;
    sleepMs(slow);
  }

  if (env("FAKE_CMD_CLOSE_STDOUT") == "1") std::fclose(stdout);
  std::string written = env("FAKE_CMD_WRITTEN_FILE");
  if (!written.empty()) std::ofstream(written, std::ios::binary) << "written\n";
  sleepMs(envNumber("FAKE_CMD_HANG_MS", 0));
  return static_cast<int>(envNumber("FAKE_CMD_EXIT", 0));
}
