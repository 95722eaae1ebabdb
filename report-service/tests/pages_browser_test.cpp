// The pages in a real browser: the real service on loopback stores a report
// whose hop and server names are hostile, and headless Chromium opens its
// page; the names must show as text and nothing in them may run. Screenshots
// are kept in the build folder for a person to see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless_chromium.h"
#include "html_text.h"
#include "pages.h"
#include "platform/http.h"
#include "records.h"

extern char** environ;

namespace reportsvc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using checker::platform::HTTPRequest;
using testing::countOf;
using testing::ScopedTempDir;

const std::string kScriptName = "<script>document.title='pwned'</script>";
const std::string kImageName = "\"><img src=x onerror=\"document.title='pwned-img'\">";
const std::string kServerName = "Main <b>bold</b> & \"quoted\"";
const std::string kSupportPassword = "pages-test-password";

// A port on loopback that nothing listens on right now.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// The real service in a temporary data folder on a loopback port, its
// output in a log file there; stopped by its PID when the scope ends.
class ReportService {
 public:
  ReportService() : dir_("pages-service") {}
  ~ReportService() { stop(); }
  ReportService(const ReportService&) = delete;
  ReportService& operator=(const ReportService&) = delete;

  // Starts it and waits until /healthz answers; false with the log on failure.
  bool start() {
    if (dir_.path().empty()) return false;
    port_ = freeLoopbackPort();
    if (port_ == 0) return false;
    const fs::path passwordFile = dir_.path() / "support-password";
    std::ofstream(passwordFile) << kSupportPassword << "\n";
    fs::permissions(passwordFile, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path data = dir_.path() / "data";
    fs::create_directories(data);
    const std::vector<std::string> args = {REPORT_SERVICE_BINARY,
                                           "--data",
                                           data.string(),
                                           "--listen",
                                           address(),
                                           "--public-url",
                                           base(),
                                           "--support-password-file",
                                           passwordFile.string()};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const std::string log = logPath().string();
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, REPORT_SERVICE_BINARY, &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    // A bound that only catches a service that never comes up.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (exited()) return false;
      auto answer = get("/healthz");
      if (!answer.Err && answer.Value.Status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return "http://" + address(); }
  fs::path logPath() const { return dir_.path() / "service.log"; }
  std::string log() const {
    std::ifstream in(logPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  checker::Result<checker::platform::HTTPResponse> get(const std::string& path) const {
    HTTPRequest request;
    request.URL = base() + path;
    return checker::platform::httpExchange(request, std::chrono::steady_clock::now() + 10s);
  }
  checker::Result<checker::platform::HTTPResponse> post(const std::string& path,
                                                        std::string body) const {
    HTTPRequest request;
    request.Method = "POST";
    request.URL = base() + path;
    request.Headers = {{"Content-Type", "application/json"}};
    request.Body = std::move(body);
    return checker::platform::httpExchange(request, std::chrono::steady_clock::now() + 10s);
  }

 private:
  bool exited() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  // SIGTERM, a bounded wait for a clean end, then SIGKILL.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!exited() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  ScopedTempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

checker::Report hostileReport() {
  checker::ServerCheck check;
  check.Name = kServerName;
  check.Host = "198.51.100.10";
  check.Port = 27015;
  check.ICMP = {true, 12, ""};
  check.TCP = {false, 0, "нет ответа"};
  check.UDP = {true, 9, ""};
  check.ICMPTrace = {{1, "192.0.2.1", kScriptName, 1, false},
                     {2, "", "", 0, true},
                     {3, "198.51.100.1", kImageName, 7, false},
                     {4, "198.51.100.10", "game.example", 11, false}};
  check.TCPTrace = check.ICMPTrace;
  checker::ServerCheck quiet = check;
  quiet.Name = "Second";
  quiet.Host = "203.0.113.50";
  quiet.TCP = {true, 14, ""};
  quiet.TCPTrace.clear();
  quiet.ICMPTrace = {{1, "192.0.2.1", "gw.example", 1, false},
                     {2, "203.0.113.50", "second.example", 30, false}};
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = "203.0.113.7";
  report.Servers = {check, quiet};
  return report;
}

fs::path screenshotPath(const std::string& name) {
  const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / name;
  fs::create_directories(png.parent_path());
  return png;
}

class PagesInChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start()) << service_.log();
    auto created = service_.post("/api/report", checker::writeReport(hostileReport()));
    ASSERT_FALSE(created.Err) << created.Err.text();
    ASSERT_EQ(created.Value.Status, 200) << created.Value.Body;
    auto receipt = checker::readReportReceipt(created.Value.Body);
    ASSERT_FALSE(receipt.Err) << created.Value.Body;
    receipt_ = receipt.Value;
  }

  ReportService service_;
  checker::ReportReceipt receipt_;
};

TEST_F(PagesInChromium, HostileNamesShowAsTextAndNothingRuns) {
  ASSERT_EQ(receipt_.URL.rfind(service_.base() + "/r/", 0), 0u) << receipt_.URL;

  auto dom = testing::dumpDOM(receipt_.URL);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::string& html = dom.Value;
  // Nothing ran: the title is ours, no element came out of a name.
  EXPECT_NE(html.find("<title>Отчёт " + receipt_.ID + "</title>"), std::string::npos) << html;
  EXPECT_EQ(html.find("pwned</title>"), std::string::npos);
  EXPECT_EQ(html.find("pwned-img</title>"), std::string::npos);
  EXPECT_EQ(countOf(html, "<script"), 0u);
  EXPECT_EQ(countOf(html, "<img"), 0u);
  EXPECT_EQ(countOf(html, "<b>"), 0u);
  // The names are there as text (a serialised text node escapes <, > and &).
  for (const char* shown : {"&lt;script&gt;document.title='pwned'&lt;/script&gt;",
                            "\"&gt;&lt;img src=x onerror=\"document.title='pwned-img'\"&gt;",
                            "Main &lt;b&gt;bold&lt;/b&gt; &amp; \"quoted\"", "second.example",
                            "✗&nbsp;ОШИБКА: нет ответа", "203.0.113.7", "2.0.13"}) {
    EXPECT_NE(html.find(shown), std::string::npos) << shown;
  }

  const fs::path png = screenshotPath("report-page.png");
  const checker::Error shot = testing::screenshot(receipt_.URL, png, {1200, 1300});
  EXPECT_FALSE(shot) << shot.text();
}

TEST_F(PagesInChromium, SupportPageListsTheReportBehindItsPassword) {
  auto refused = testing::dumpDOM(service_.base() + "/support");
  ASSERT_FALSE(refused.Err) << refused.Err.text();
  EXPECT_EQ(refused.Value.find(receipt_.ID), std::string::npos);

  const std::string url =
      "http://support:" + kSupportPassword + "@" + service_.address() + "/support";
  auto dom = testing::dumpDOM(url);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::string token = receipt_.URL.substr(receipt_.URL.rfind('/') + 1);
  EXPECT_NE(dom.Value.find("<a href=\"/r/" + token + "\">" + receipt_.ID + "</a>"),
            std::string::npos)
      << dom.Value;
  EXPECT_NE(dom.Value.find("Последние отчёты"), std::string::npos);

  // A search that finds nothing shows what was typed, as text.
  auto missing =
      testing::dumpDOM(url + "?id=%22%3E%3Cscript%3Edocument.title%3D%27pwned%27%3C%2Fscript%3E");
  ASSERT_FALSE(missing.Err) << missing.Err.text();
  EXPECT_NE(missing.Value.find("не найден"), std::string::npos) << missing.Value;
  EXPECT_NE(missing.Value.find("&lt;script&gt;document.title='pwned'&lt;/script&gt;"),
            std::string::npos);
  EXPECT_EQ(countOf(missing.Value, "<script"), 0u);
  EXPECT_NE(missing.Value.find("<title>Поддержка: отчёты</title>"), std::string::npos);

  const fs::path png = screenshotPath("support-page.png");
  const checker::Error shot = testing::screenshot(url, png, {1200, 500});
  EXPECT_FALSE(shot) << shot.text();
}

}  // namespace
}  // namespace reportsvc
