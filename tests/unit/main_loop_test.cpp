/*
 * Drives the checker's pass, its repeat prompt, the countdown between passes and the loop that
 * joins them, with the network, clock, keyboard and console modes replaced by fakes. FakeService
 * supplies scripted results and records what the pass hands over; PassRun ties it to an output and
 * a clock for a single pass. ScriptedInput feeds a LineReader, whose buffer and end-of-input state
 * carry over from one prompt to the next. The loop tests let several fakes write to one shared
 * log, so that the order of phases can be compared as a list.
 */
#include "main/loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/text.h"
#include "console/console.h"
#include "fake_clock.h"

namespace checker {
namespace {

using test::FakeClock;

// Operations that print a marker line per target and record what the pass
// sent to the report service.
struct FakeService {
  // Left at its default it counts as a list that loaded and is empty.
  Result<std::vector<ServerEntry>> list;
  bool updatePublished = false;
  std::string address = "203.0.113.5";
  std::vector<ServerCheck> checks;  // returned in target order
  // The first receipt text is the ID shown to the user, the second the key that updates are sent
  // under, the third the link.
  Result<ReportReceipt> receipt{{"R-1", "K-1", "http://127.0.0.1/r/R-1"}, Error::none()};

  std::vector<srv> checkedTargets;
  std::vector<Duration> deadlinesLeft;
  std::vector<Report> created;
  std::vector<std::pair<std::string, Report>> updated;
  int updateChecks = 0;

  // The lambdas hold this and read the fields when called, so the service must stay in place for
  // as long as the operations are used, and a scripted value may still be changed after this call.
  CheckOperations operations() {
    CheckOperations ops;
    ops.loadServers = [this] { return list; };
    ops.checkUpdate = [this](ConsoleOutput& out) {
      ++updateChecks;
      if (updatePublished) out.write("обновление!\n");
      return updatePublished;
    };
    ops.getExternalIP = [this] { return address; };
    ops.checkServer = [this](ConsoleOutput& out, const Deadline& deadline, const srv& target) {
      checkedTargets.push_back(target);
      // Taken on entry, before anything could use up time, so it shows the full allowance the pass
      // gave this target.
      deadlinesLeft.push_back(deadline.remaining());
      // The name is cleaned here as well: a raw escape character in this marker line would fail
      // the test that finds none in the whole output.
      out.write("        (checks of " + neutralise(target.Name) + ")\n");
      // The current target has already been recorded, hence the minus one: the first call sees
      // size 1 and takes checks[0]. With fewer scripted checks than targets, at() throws.
      ServerCheck check = checks.at(checkedTargets.size() - 1);
      // The target's identity overwrites the scripted one, so the scripted checks can leave name,
      // host and port blank.
      check.Name = target.Name;
      check.Host = target.Host;
      check.Port = target.Port;
      return check;
    };
    ops.sendReport = [this](const Report& report) {
      // Stored as a copy, so checks that the pass adds later do not show in the report recorded
      // here.
      created.push_back(report);
      return receipt;
    };
    ops.updateReport = [this](const std::string& key, const Report& report) {
      updated.emplace_back(key, report);
    };
    return ops;
  }
};

ProtoResult ok(std::int64_t ms) {
  return {true, ms, ""};
}
ProtoResult failed(const std::string& reason) {
  return {false, 0, reason};
}

// It carries an ICMP route although everything passed, as a real check may; the summary must not
// print it.
ServerCheck allOK() {
  return {"", "", 0, ok(12), ok(20), ok(21), {{1, "192.168.1.1", "", 0, false}}, {}, {}, {}};
}

// Each pass prints this first. The version is spelled out here and again in the expected report
// below, so a new version number has to be changed in both places.
const std::string kHeader =
    "\n"
    "+--------------------------------------------------+\n"
    "|                 Quorvel Checker                  |\n"
    "|                                          v2.0.13 |\n"
    "+--------------------------------------------------+\n"
    "\n";

// The parts of one pass, kept as members so that a test can script the service before run() and
// read the output and the records after it. The result of run() is true when a published update
// ended the pass and false otherwise.
struct PassRun {
  StringOutput out;
  FakeClock clock;
  FakeService service;

  bool run() {
    // The time text is fixed, which lets the test compare the timestamps of the create and the
    // updates exactly.
    PassContext pass{out, clock, service.operations(), "linux/amd64",
                     [] { return std::string("2026-12-16T10:00:00+03:00"); }};
    return runOnce(pass);
  }
};

TEST(CheckPassTest, ThreeTargetsOneFailedCreateOK) {
  PassRun r;
  // Each port becomes a target of its own: two ports for Main and one for Backup make three
  // targets, while the line about loading still counts two servers.
  r.service.list.Value = {{"Main", "192.0.2.10", {27015, 27016}},
                          {"Backup", "198.51.100.20", {7777}}};
  std::vector<HopInfo> route = {{1, "192.168.1.1", "", 0, false},
                                {2, "", "", 0, true},
                                {3, "198.51.100.1", "core3", 7, false},
                                {4, "192.0.2.10", "", 11, false}};
  // After the three results come the ICMP, TCP and UDP routes. The ICMP route is present too, but
  // the summary shows only that of the failed UDP check.
  ServerCheck udpFailed{"", "", 0, ok(12), ok(20), failed("нет ответа"), route, {}, route, {}};
  r.service.checks = {allOK(), udpFailed, allOK()};

  EXPECT_FALSE(r.run());
  // The line about sending the report appears once, after the first target, because only the
  // create is announced; the two updates print nothing. In the trace, hop 4 has Main's address and
  // is labelled with the server's name.
  EXPECT_EQ(r.out.text(), kHeader +
                              "  Загружаем список серверов... OK (2 серверов)\n"
                              "  Проверка обновлений... актуальная версия.\n"
                              "  Определяем ваш IP... 203.0.113.5\n"
                              "\n"
                              "  Проверяем серверы (3 шт.):\n"
                              "\n"
                              "  [1/3] Main\n"
                              "        (checks of Main)\n"
                              "\n"
                              "  Отправляем отчёт... OK\n"
                              "\n"
                              "  [2/3] Main\n"
                              "        (checks of Main)\n"
                              "\n"
                              "  [3/3] Backup\n"
                              "        (checks of Backup)\n"
                              "\n"
                              "  ----------------------------------------------------\n"
                              "  Трассировки до недоступных узлов:\n"
                              "\n"
                              "  > Main\n"
                              "    UDP трассировка:\n"
                              "       1  192.168.1.1                               0 мс\n"
                              "       2  *   *   *\n"
                              "       3  core3 (198.51.100.1)                      7 мс\n"
                              "       4  [Main]                                    11 мс\n"
                              "\n"
                              "  ----------------------------------------------------\n"
                              "  ID отчёта: R-1\n"
                              "  Ссылка:    http://127.0.0.1/r/R-1\n"
                              "\n"
                              "  Передайте номер отчёта в техническую поддержку.\n"
                              "  ----------------------------------------------------\n");

  // One create with one check, then updates with two and three, all with the
  // same timestamp and address, under the receipt's key.
  ASSERT_EQ(r.service.created.size(), 1u);
  ASSERT_EQ(r.service.updated.size(), 2u);
  EXPECT_EQ(r.service.created[0].Servers.size(), 1u);
  EXPECT_EQ(r.service.updated[0].second.Servers.size(), 2u);
  EXPECT_EQ(r.service.updated[1].second.Servers.size(), 3u);
  for (const auto& [key, report] : r.service.updated) {
    EXPECT_EQ(key, "K-1");
    EXPECT_EQ(report.Timestamp, "2026-12-16T10:00:00+03:00");
    EXPECT_EQ(report.PlayerIP, "203.0.113.5");
    EXPECT_EQ(report.OS, "linux/amd64");
    EXPECT_EQ(report.Version, "2.0.13");
  }
  EXPECT_EQ(r.service.updated[1].second.Servers[1].UDP.Err, "нет ответа");
  // The ports follow the order of the list, and both ports of one entry come before the next
  // entry.
  EXPECT_EQ(r.service.checkedTargets, (std::vector<srv>{{"Main", "192.0.2.10", 27015},
                                                        {"Main", "192.0.2.10", 27016},
                                                        {"Backup", "198.51.100.20", 7777}}));
  // Each target gets a fresh 60-second deadline.
  for (Duration left : r.service.deadlinesLeft) EXPECT_EQ(left, std::chrono::seconds(60));
}

TEST(CheckPassTest, EmptyListAndEntriesWithoutPorts) {
  // Two entries without ports count as two servers but give no target. With nothing checked, no
  // report is created and the output ends after the heading, without a summary.
  for (auto list : {std::vector<ServerEntry>{},
                    std::vector<ServerEntry>{{"A", "192.0.2.1", {}}, {"B", "192.0.2.2", {}}}}) {
    PassRun r;
    r.service.list.Value = list;
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.out.text(), kHeader + "  Загружаем список серверов... OK (" +
                                std::to_string(list.size()) +
                                " серверов)\n"
                                "  Проверка обновлений... актуальная версия.\n"
                                "  Определяем ваш IP... 203.0.113.5\n"
                                "\n"
                                "  Проверяем серверы (0 шт.):\n"
                                "\n");
    EXPECT_TRUE(r.service.created.empty());
  }
}

TEST(CheckPassTest, ListFailureEndsThePassAtOnce) {
  PassRun r;
  r.service.list.Err = Error::make("connection refused");
  EXPECT_FALSE(r.run());
  EXPECT_EQ(r.out.text(), kHeader +
                              "  Загружаем список серверов... ошибка!\n"
                              "\n"
                              "  Не удалось получить список серверов.\n"
                              "  Проверьте подключение к интернету.\n");
  // The pass stops before the update check, so a failed list costs no further requests.
  EXPECT_EQ(r.service.updateChecks, 0);
}

TEST(CheckPassTest, PublishedUpdateIsTheLastOutput) {
  PassRun r;
  r.service.list.Value = {{"Main", "192.0.2.10", {1}}};
  r.service.updatePublished = true;
  // True tells the main loop to end. The external address is not looked up and no target is
  // checked after this, so the update's own text stays last on the screen.
  EXPECT_TRUE(r.run());
  EXPECT_EQ(r.out.text(), kHeader +
                              "  Загружаем список серверов... OK (1 серверов)\n"
                              "  Проверка обновлений... обновление!\n");
  EXPECT_TRUE(r.service.checkedTargets.empty());
}

TEST(CheckPassTest, CreateErrorSendsNoUpdatesAndPrintsNoReport) {
  PassRun r;
  r.service.list.Value = {{"Main", "192.0.2.10", {1, 2}}};
  r.service.checks = {allOK(), allOK()};
  r.service.receipt = {{}, Error::make("статус 201")};
  r.run();
  // After an error the next target follows directly, whereas a successful create is followed by an
  // empty line.
  EXPECT_NE(r.out.text().find("  Отправляем отчёт... ошибка: статус 201\n  [2/2] Main\n"),
            std::string::npos)
      << r.out.text();
  EXPECT_TRUE(r.service.updated.empty());
  EXPECT_EQ(r.out.text().find("ID отчёта"), std::string::npos);
  // All checks passed and no ID: the summary prints nothing at all.
  EXPECT_TRUE(r.out.text().ends_with("        (checks of Main)\n\n"));
}

TEST(CheckPassTest, ReceiptWithoutKeyStillPrintsReportBlock) {
  PassRun r;
  r.service.list.Value = {{"Main", "192.0.2.10", {1, 2}}};
  r.service.checks = {allOK(), allOK()};
  // Without a key there is nothing to address an update to, so the second target sends none. The
  // ID alone is enough for the report block, which then has an empty link.
  r.service.receipt = {{"R-9", "", ""}, Error::none()};
  r.run();
  EXPECT_TRUE(r.service.updated.empty());
  EXPECT_NE(r.out.text().find("  ID отчёта: R-9\n  Ссылка:    \n"), std::string::npos);
}

TEST(CheckPassTest, ReceiptThatIsNotAReceiptPrintsOKButNoBlock) {
  PassRun r;
  r.service.list.Value = {{"Main", "192.0.2.10", {1, 2}}};
  r.service.checks = {allOK(), allOK()};
  // No error, yet every text is empty: the create counts as successful, but the missing key stops
  // the updates and the missing ID leaves out the block.
  r.service.receipt = {{}, Error::none()};
  r.run();
  EXPECT_NE(r.out.text().find("  Отправляем отчёт... OK\n\n"), std::string::npos);
  EXPECT_TRUE(r.service.updated.empty());
  EXPECT_EQ(r.out.text().find("ID отчёта"), std::string::npos);
}

TEST(CheckPassTest, OutsideTextIsNeutralisedOnTheConsoleOnly) {
  PassRun r;
  // The name carries both an escape sequence and a line feed; the line feed matters because it
  // could otherwise forge a line of its own in the output.
  r.service.list.Value = {{"Evil\x1b[2J\nName", "192.0.2.10", {1}}};
  r.service.checks = {allOK()};
  r.service.address = "\x1b]0;owned\x07";
  r.service.receipt = {{"R\x1b[31m", "K", "u\r"}, Error::none()};
  r.run();
  EXPECT_EQ(r.out.text().find('\x1b'), std::string::npos);
  // Each control character turns into one U+FFFD, the three bytes EF BF BD, and the printable rest
  // of the sequence stays.
  EXPECT_NE(r.out.text().find("  [1/1] Evil\xEF\xBF\xBD[2J\xEF\xBF\xBDName\n"), std::string::npos);
  // The report keeps the original texts.
  ASSERT_EQ(r.service.created.size(), 1u);
  EXPECT_EQ(r.service.created[0].Servers[0].Name, "Evil\x1b[2J\nName");
  EXPECT_EQ(r.service.created[0].PlayerIP, "\x1b]0;owned\x07");
}

// Input that arrives in arbitrary pieces; "<end>" is one end of input (a
// Ctrl+D typed at a terminal), "<error>" one read error.
class ScriptedInput : public ConsoleInput {
 public:
  explicit ScriptedInput(std::deque<std::string> chunks, bool terminal = false)
      : chunks_(std::move(chunks)), terminal_(terminal) {}
  // Hands out at most one chunk a call. A chunk longer than cap stays at the front with its rest
  // for the next call, and an empty chunk returns 0 just as "<end>" does. Once the chunks are used
  // up, each further call returns 0.
  std::ptrdiff_t read(char* buf, std::size_t cap) override {
    ++reads;
    if (log != nullptr) log->push_back("read");
    if (chunks_.empty()) return 0;
    std::string& chunk = chunks_.front();
    if (chunk == "<error>" || chunk == "<end>") {
      bool error = chunk == "<error>";
      chunks_.pop_front();
      return error ? -1 : 0;
    }
    std::size_t n = std::min(cap, chunk.size());
    std::copy_n(chunk.data(), n, buf);
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    return static_cast<std::ptrdiff_t>(n);
  }
  bool isTerminal() const override { return terminal_; }
  // Counts the calls that return 0 or -1 as well, which is how the tests see whether a reader asks
  // again after the end of input.
  int reads = 0;
  // Optional and not owned; when set, it must outlive the input.
  std::vector<std::string>* log = nullptr;

 private:
  std::deque<std::string> chunks_;
  bool terminal_;
};

// Blanks around the answer are dropped, the no-break space C2 A0 and the carriage return included.
// An empty answer, y, or the Cyrillic letter D0 B4 (capital D0 94) repeats; anything else, even
// "yes", does not.
TEST(AskRepeatTest, Answers) {
  struct Case {
    std::string input;
    bool repeat;
  } cases[] = {
      {"\n", true},         {"y\n", true},        {"Y\n", true},           {"  y \r\n", true},
      {"\xD0\xB4\n", true}, {"\xD0\x94\n", true}, {"\t\xC2\xA0y\n", true}, {"", true},
      {"yes\n", false},     {"да\n", false},      {"n\n", false},          {"q\n", false},
      {"y y\n", false},     {"\xFF\n", false},
  };
  for (const Case& c : cases) {
    ScriptedInput in({c.input});
    LineReader reader(in);
    StringOutput out;
    EXPECT_EQ(askRepeat(out, reader), c.repeat) << "input: " << c.input;
    EXPECT_EQ(out.text(), "\n  Повторить тест? [Y/n]: ");
  }
}

// One read brings both lines. The reader has to be shared by the prompts, since a second reader
// would not have the "n" that the first one had already buffered.
TEST(AskRepeatTest, ReadAheadIsKeptAcrossPrompts) {
  ScriptedInput in({"y\nn\n"});
  LineReader reader(in);
  StringOutput out;
  EXPECT_TRUE(askRepeat(out, reader));
  EXPECT_FALSE(askRepeat(out, reader));
  EXPECT_EQ(in.reads, 1);
}

// The first answer is one Cyrillic letter whose two bytes arrive in separate reads, so the line
// must be put together before it is interpreted.
TEST(AskRepeatTest, LineSplitAcrossReadsAndEndWithoutLineFeed) {
  ScriptedInput in({"\xD0", "\xB4", "\n", "n"});
  LineReader reader(in);
  StringOutput out;
  EXPECT_TRUE(askRepeat(out, reader));
  EXPECT_FALSE(askRepeat(out, reader));  // "n" then end of input
  EXPECT_TRUE(askRepeat(out, reader));   // nothing left: empty answer
}

TEST(AskRepeatTest, ReadErrorCountsAsWhatWasRead) {
  ScriptedInput in({"n", "<error>"});
  LineReader reader(in);
  StringOutput out;
  EXPECT_FALSE(askRepeat(out, reader));
}

TEST(AskRepeatTest, EndOfInputRepeatsButATerminalIsAskedAgain) {
  struct Case {
    std::deque<std::string> input;
    bool terminal;
    std::vector<bool> answers;
    // For the last row: the first prompt reads "y" and an end (2), the second another end (3), the
    // third "n" (4). In the pipe rows the count stops at the first end or error, so the "n" behind
    // it is never read.
    int reads;
  } cases[] = {
      // A pipe at its end stays there: every later prompt answers at once.
      {{"<end>", "n\n"}, false, {true, true, true}, 1},
      {{"<error>", "n\n"}, false, {true, true}, 1},
      {{"y", "<end>", "n\n"}, false, {true, true}, 2},
      // A terminal's end of input answers one prompt; the next one waits
      // for the user again.
      {{"<end>", "n\n"}, true, {true, false}, 2},
      {{"<error>", "n\n"}, true, {true, false}, 2},
      {{"y", "<end>", "<end>", "n\n"}, true, {true, true, false}, 4},
  };
  for (Case& c : cases) {
    // The input gets a copy of the chunks, which leaves c.input whole for the failure messages
    // below.
    ScriptedInput in(c.input, c.terminal);
    LineReader reader(in);
    StringOutput out;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(askRepeat(out, reader), c.answers[i])
          << "prompt " << i << ", terminal " << c.terminal << ", first chunk " << c.input.front();
    }
    EXPECT_EQ(in.reads, c.reads) << "terminal " << c.terminal << ", first chunk "
                                 << c.input.front();
  }
}

TEST(AskRepeatTest, LongLinesSpanTheBuffer) {
  // The single chunk has 15003 bytes. The first answer is still y after its 10000 spaces are
  // dropped, and the long line after it must begin exactly where the first ended.
  ScriptedInput in({std::string(10000, ' ') + "y\n" + std::string(5000, 'x') + "\n"});
  LineReader reader(in);
  StringOutput out;
  EXPECT_TRUE(askRepeat(out, reader));
  EXPECT_FALSE(askRepeat(out, reader));
}

TEST(CooldownTest, CountsDownFromOneMinuteAndBlanksTheLine) {
  StringOutput out;
  FakeClock clock;
  waitCooldown(out, clock, std::chrono::seconds(60));
  std::string expected;
  for (int s = 60; s >= 1; --s) {
    char text[16];
    std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
    // The carriage return draws each value over the last one. A frame is 32 columns wide, so the
    // 42 spaces at the end cover it fully, and the final return leaves the cursor at the start of
    // the line.
    expected += std::string("\r  Следующий тест через ") + text + "...  ";
  }
  expected += "\r" + std::string(42, ' ') + "\r";
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(clock.sleeps().size(), 60u);
}

TEST(CooldownTest, SlowTicksSkipValuesRatherThanStretchThePause) {
  StringOutput out;
  FakeClock clock;
  // Each one-second sleep now takes 1.6 s. The time left is measured anew on every tick and
  // rounded up to whole seconds, so 8.4 s shows as 0:09 and 6.8 s as 0:07, skipping 0:08.
  clock.setExtraPerSleep(std::chrono::milliseconds(600));
  waitCooldown(out, clock, std::chrono::seconds(10));
  // 10.0 s, then 8.4 s, 6.8 s, 5.2 s, 3.6 s, 2.0 s, 0.4 s left.
  EXPECT_EQ(out.text(),
            "\r  Следующий тест через 0:10...  \r  Следующий тест через 0:09...  "
            "\r  Следующий тест через 0:07...  \r  Следующий тест через 0:06...  "
            "\r  Следующий тест через 0:04...  \r  Следующий тест через 0:02...  "
            "\r  Следующий тест через 0:01...  \r" +
                std::string(42, ' ') + "\r");
}

// The last field is the offset from UTC in seconds. The clock fields are already local and are
// printed unchanged; a zero offset is written as Z.
TEST(TimestampTest, Forms) {
  EXPECT_EQ(formatTimestamp({2025, 3, 14, 9, 26, 53, 3 * 3600}), "2025-03-14T09:26:53+03:00");
  EXPECT_EQ(formatTimestamp({2025, 3, 14, 9, 26, 53, 0}), "2025-03-14T09:26:53Z");
  // The offset is -34200 seconds. Sign and size are written separately, which gives -09:30 for
  // nine and a half hours west.
  EXPECT_EQ(formatTimestamp({2025, 1, 2, 3, 4, 5, -(9 * 3600 + 30 * 60)}),
            "2025-01-02T03:04:05-09:30");
  EXPECT_EQ(formatTimestamp({2025, 1, 2, 3, 4, 5, 5 * 3600 + 45 * 60}),
            "2025-01-02T03:04:05+05:45");
}

// Console mode switches, written to a log shared with the other fakes.
struct RecordedModes : ConsoleModes {
  std::vector<std::string> own;
  // Points at the struct's own list until a test directs it to a shared one. A copy of the struct
  // would still point into the object it was copied from.
  std::vector<std::string>* log = &own;
  void enterPass() override { log->push_back("pass modes"); }
  void enterPrompt() override { log->push_back("prompt modes"); }
  void restoreUserModes() override { log->push_back("user modes"); }
};

// The countdown is the only sleeper of the loop: its ticks show in the log
// as one entry.
struct CountdownClock : FakeClock {
  explicit CountdownClock(std::vector<std::string>& log) : log(log) {}
  void sleepFor(Duration d) override {
    // Only ticks in a row are merged, so a countdown that follows another entry, such as a later
    // prompt, is logged again.
    if (log.empty() || log.back() != "countdown") log.push_back("countdown");
    // The base clock must still move on: the countdown measures its remaining time on this clock
    // and would not reach its end otherwise.
    FakeClock::sleepFor(d);
  }
  std::vector<std::string>& log;
};

TEST(MainLoopTest, ConsoleModesFollowThePhases) {
  struct Case {
    const char* name;
    std::deque<std::string> input;
    // Passes are counted from 1, so 0 matches none of them.
    int updateOnPass;  // 0: never
    std::vector<std::string> log;
  } cases[] = {
      {"yes then no",
       {"y\n", "n\n"},
       0,
       {"pass modes", "pass", "prompt modes", "read", "pass modes", "countdown", "pass",
        "prompt modes", "read", "user modes"}},
      {"update published", {}, 1, {"pass modes", "pass", "user modes"}},
      {"end of input, then an update",
       {},
       2,
       {"pass modes", "pass", "prompt modes", "read", "pass modes", "countdown", "pass",
        "user modes"}},
  };
  for (Case& c : cases) {
    std::vector<std::string> log;
    StringOutput out;
    CountdownClock clock(log);
    FakeService service;
    int passes = 0;
    CheckOperations ops = service.operations();
    // Logs the start of a pass and returns an empty list, so that no target or report adds
    // anything between the phases.
    ops.loadServers = [&log] {
      log.push_back("pass");
      return Result<std::vector<ServerEntry>>{{}, Error::none()};
    };
    ops.checkUpdate = [&passes, &c](ConsoleOutput&) { return ++passes == c.updateOnPass; };
    PassContext pass{out, clock, ops, "linux/amd64", [] { return std::string("t"); }};
    ScriptedInput in(c.input);
    in.log = &log;
    LineReader reader(in);
    RecordedModes modes;
    modes.log = &log;
    mainLoop(pass, reader, modes);
    // The modes for a pass are set again before the countdown, not after it, and the user's modes
    // come back at the end whether a "no" or a published update ended the loop.
    EXPECT_EQ(log, c.log) << c.name;
  }
}

TEST(MainLoopTest, EndOfInputRepeatsUntilAnUpdateIsPublished) {
  StringOutput out;
  FakeClock clock;
  FakeService service;
  int passes = 0;
  CheckOperations ops = service.operations();
  ops.loadServers = [] { return Result<std::vector<ServerEntry>>{{}, Error::none()}; };
  ops.checkUpdate = [&passes](ConsoleOutput&) { return ++passes == 3; };
  PassContext pass{out, clock, ops, "linux/amd64", [] { return std::string("t"); }};
  // Without any chunk each prompt meets the end of input at once, which counts as yes; only the
  // update on the third pass can end this loop.
  ScriptedInput in({});
  LineReader reader(in);
  RecordedModes modes;
  mainLoop(pass, reader, modes);
  EXPECT_EQ(passes, 3);
  // Two prompts, two countdowns of 60 ticks each.
  EXPECT_EQ(clock.sleeps().size(), 120u);
}

TEST(MainLoopTest, NoAtThePromptEnds) {
  StringOutput out;
  FakeClock clock;
  FakeService service;
  // A pass that fails to load the list does not end the loop by itself; the user is still asked.
  service.list.Err = Error::make("down");
  PassContext pass{out, clock, service.operations(), "linux/amd64", [] { return std::string(); }};
  ScriptedInput in({"n\n"});
  LineReader reader(in);
  RecordedModes modes;
  mainLoop(pass, reader, modes);
  EXPECT_TRUE(
      out.text().ends_with("  Проверьте подключение к интернету.\n\n  Повторить тест? [Y/n]: "));
  // The answer no ends the loop before the countdown begins.
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace checker
