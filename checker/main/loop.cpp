/*
 * Runs the checker's passes in a loop: fetch the server list, look for an update, check every
 * target, report, then ask whether to repeat. Work that reaches outside goes through the
 * operations in PassContext, while this code decides the order and prints progress. The report is
 * created after the first target and updated after each later one, so the receipt of the first
 * call steers the rest of the pass. Console modes are switched around each prompt and restored
 * when the loop ends.
 */
#include "main/loop.h"

#include <cstdio>

#include "base/text.h"
#include "base/version.h"
#include "console/console.h"

namespace checker {

std::string formatTimestamp(const platform::LocalTime& t) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  std::string out = text;
  if (t.OffsetSeconds == 0) return out + "Z";
  int offset = t.OffsetSeconds;
  // The sign is taken before the offset is made positive, so hours and minutes both print without
  // one: -12600 seconds becomes "-03:30", and 10800 becomes "+03:00".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(text, sizeof text, "%c%02d:%02d", sign, offset / 3600, (offset / 60) % 60);
  return out + text;
}

std::string currentTimestamp() {
  return formatTimestamp(platform::localTimeNow());
}

// Makes one target per port, in list order; an entry without ports adds none.
std::vector<srv> expandTargets(const std::vector<ServerEntry>& servers) {
  std::vector<srv> targets;
  for (const ServerEntry& entry : servers) {
    for (std::int64_t port : entry.Ports)
      targets.push_back({entry.Name, entry.Host, port, entry.Quality});
  }
  return targets;
}

void printHeader(ConsoleOutput& out) {
  const std::string rule = "+" + std::string(50, '-') + "+\n";
  out.write("\n");
  out.write(rule);
  out.write("|" + std::string(17, ' ') + "Quorvel Checker" + std::string(18, ' ') + "|\n");
  // The right border lines up with the 50-column rule only when kVersion is six characters long:
  // 42 + 1 + 6 + 1.
  out.write("|" + std::string(42, ' ') + "v" + kVersion + " |\n");
  out.write(rule);
  out.write("\n");
}

// Returns true only when the update check asks to stop, which ends the main loop. A failed server
// list returns false, so the user is still offered another try.
bool runOnce(PassContext& pass) {
  ConsoleOutput& out = pass.Out;
  printHeader(out);

  out.write("  Загружаем список серверов... ");
  Result<std::vector<ServerEntry>> list = pass.Ops.loadServers();
  if (list.Err) {
    printLine(out, "ошибка!");
    out.write("\n");
    printLine(out, "  Не удалось получить список серверов.");
    printLine(out, "  Проверьте подключение к интернету.");
    return false;
  }
  out.write("OK (" + std::to_string(list.Value.size()) + " серверов)\n");

  out.write("  Проверка обновлений... ");
  if (pass.Ops.checkUpdate(out)) return true;
  printLine(out, "актуальная версия.");

  out.write("  Определяем ваш IP... ");
  std::string playerIP = pass.Ops.getExternalIP();
  printLine(out, neutralise(playerIP));
  out.write("\n");

  std::vector<srv> targets = expandTargets(list.Value);
  out.write("  Проверяем серверы (" + std::to_string(targets.size()) + " шт.):\n\n");

  // Read once, so that every report of this pass carries the same time.
  const std::string timestamp = pass.Timestamp();
  std::vector<ServerCheck> checks;
  ReportReceipt receipt;
  const std::size_t n = targets.size();
  for (std::size_t i = 1; i <= n; ++i) {
    const srv& target = targets[i - 1];
    out.write("  [" + std::to_string(i) + "/" + std::to_string(n) + "] " + neutralise(target.Name) +
              "\n");
    {
      // Made anew for each target, so a slow one does not use up the time of those after it.
      const Deadline deadline = Deadline::fromNow(pass.Monotonic, kTargetTimeout);
      checks.push_back(pass.Ops.checkServer(out, deadline, target));
    }
    out.write("\n");

    Report report = reportTemplate();
    report.OS = pass.OS;
    report.Timestamp = timestamp;
    report.PlayerIP = playerIP;
    // Holds every check so far, not just the latest, so each update sends the complete list.
    report.Servers = checks;

    if (i == 1) {
      out.write("  Отправляем отчёт... ");
      Result<ReportReceipt> sent = pass.Ops.sendReport(report);
      if (sent.Err) {
        printLine(out, "ошибка: " + neutralise(sent.Err.text()));
        receipt = {};
      } else {
        printLine(out, "OK");
        out.write("\n");
        receipt = sent.Value;
      }
    } else if (!receipt.Key.empty()) {
      // Needs the key from the first send. If that failed, the receipt is empty, no updates
      // follow, and the summary leaves out the report block.
      pass.Ops.updateReport(receipt.Key, report);
    }
  }

  printSummary(out, checks, receipt.ID, receipt.URL);
  return false;
}

// Returns the line with its line break. Bytes after it stay between begin_ and end_ for the next
// call: from "y\nn\n" the first call returns "y\n" and the second "n\n" without reading again.
std::string LineReader::readLine() {
  std::string line;
  for (;;) {
    for (std::size_t i = begin_; i < end_; ++i) {
      if (buffer_[i] == '\n') {
        line.append(buffer_ + begin_, i + 1 - begin_);
        begin_ = i + 1;
        return line;
      }
    }
    // Saves the unfinished part before the next read overwrites the buffer, so a line may be
    // longer than the buffer.
    line.append(buffer_ + begin_, end_ - begin_);
    begin_ = end_ = 0;
    if (finished_) return line;
    std::ptrdiff_t got = in_.read(buffer_, kBufferSize);
    if (got <= 0) {
      // End of input and read errors alike: what was read so far is the line.
      // A pipe's later prompts see the same end at once rather than blocking
      // again; a user at a terminal is asked again at the next prompt.
      if (!in_.isTerminal()) finished_ = true;
      return line;
    }
    end_ = static_cast<std::size_t>(got);
  }
}

bool askRepeat(ConsoleOutput& out, LineReader& reader) {
  out.write("\n");
  out.write("  Повторить тест? [Y/n]: ");
  // Trimming removes the line break that readLine keeps. An empty answer means yes, and that
  // includes end of input with nothing typed.
  std::string answer(trimUnicodeSpace(toLowerUnicode(reader.readLine())));
  return answer.empty() || answer == "y" || answer == "д";
}

void waitCooldown(ConsoleOutput& out, Clock& clock, Duration duration) {
  using namespace std::chrono;
  const TimePoint end = clock.now() + duration;
  for (;;) {
    // Measured against the fixed end each time, so sleeps that run long do not add up.
    Duration left = end - clock.now();
    if (left <= Duration::zero()) break;
    // Remaining time rounded up to whole seconds: 60.0 s shows 1:00, and the
    // last partial second shows 0:01.
    auto s = duration_cast<seconds>(left).count();
    // With 59.2 s left the cast gives 59, which is less, so s becomes 60 and the display shows
    // 1:00.
    if (duration_cast<Duration>(seconds(s)) < left) ++s;
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
    out.write(std::string("\r  Следующий тест через ") + text + "...  ");
    clock.sleepFor(seconds(1));
  }
  // Overwrites the countdown with spaces and returns to the line's start; the width must cover the
  // longest countdown text.
  out.write("\r" + std::string(42, ' ') + "\r");
}

// The prompt has its own console mode, and the cooldown already runs in pass mode. Both ways out
// of the loop are breaks, so the user's modes are restored either way.
void mainLoop(PassContext& pass, LineReader& reader, ConsoleModes& modes) {
  modes.enterPass();
  for (;;) {
    if (runOnce(pass)) break;
    modes.enterPrompt();
    if (!askRepeat(pass.Out, reader)) break;
    modes.enterPass();
    waitCooldown(pass.Out, pass.Monotonic, kCooldown);
  }
  modes.restoreUserModes();
}

}  // namespace checker
