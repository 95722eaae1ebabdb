/*
 * Drives a headless Chromium process to dump a page's DOM, save a PNG of it, or check its layout
 * at a given width. Each operation builds its flags from baseFlags plus its own, and runChromium
 * runs the browser to the end and turns the outcome into output or an error. The layout check
 * writes the page and a measuring harness into a temporary folder, loads the harness, and reads
 * the findings back out of the dumped DOM. It then takes a screenshot of the same harness, so both
 * files must exist until that second run ends.
 */
#include "headless_chromium.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/process.h"
#include "service_process.h"

namespace reportsvc::testing {
namespace fs = std::filesystem;
using checker::Error;
using checker::platform::ProcessOutcome;

namespace {

// The flags every run needs: no sandbox as root, nothing fetched beyond the
// page itself, a profile of its own.
std::vector<std::string> baseFlags(const std::string& profile, const BrowserView& view) {
  std::vector<std::string> flags = {
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + profile,
      "--window-size=" + std::to_string(view.Width) + "," + std::to_string(view.Height)};
  if (view.FileAccess) flags.push_back("--allow-file-access-from-files");
  return flags;
}

checker::Result<std::string> runChromium(std::vector<std::string> args, const BrowserView& view) {
  // The deadline is set per run, so checkLayout, which starts the browser twice, may take up to
  // about 180 s with the default Limit of 90 s.
  ProcessOutcome outcome =
      checker::platform::runProcess(kChromium, args, std::chrono::steady_clock::now() + view.Limit);
  switch (outcome.How) {
    case ProcessOutcome::End::NotStarted:
      return {{}, Error::make(std::string(kChromium) + " could not be started")};
    case ProcessOutcome::End::Killed:
      return {{}, Error::make("chromium did not finish in time")};
    case ProcessOutcome::End::Exited:
      if (outcome.ExitCode != 0) {
        return {{}, Error::make("chromium exited with " + std::to_string(outcome.ExitCode))};
      }
      return {std::move(outcome.Output), {}};
  }
  // The switch has no default, so this answers only for a value of How outside the three cases.
  return {{}, Error::make("unreachable")};
}

}  // namespace

// The markup is the browser's captured output, where --dump-dom prints it. The profile folder is a
// local, so it lives until the browser has ended.
checker::Result<std::string> dumpDOM(const std::string& url, const BrowserView& view) {
  TempDir profile;
  if (profile.path().empty()) return {{}, Error::make("no temporary folder")};
  std::vector<std::string> args = baseFlags(profile.path(), view);
  // Virtual time lets timers and load-error handlers fire before the dump.
  args.push_back("--virtual-time-budget=3000");
  args.push_back("--dump-dom");
  args.push_back(url);
  return runChromium(std::move(args), view);
}

Error screenshot(const std::string& url, const fs::path& png, const BrowserView& view) {
  TempDir profile;
  if (profile.path().empty()) return Error::make("no temporary folder");
  std::error_code ignored;
  // Clears an earlier picture, so that the signature check below judges this run's file. A png
  // that doesn't exist yet is no error.
  fs::remove(png, ignored);
  std::vector<std::string> args = baseFlags(profile.path(), view);
  args.push_back("--hide-scrollbars");
  args.push_back("--screenshot=" + png.string());
  args.push_back(url);
  auto ran = runChromium(std::move(args), view);
  if (ran.Err) return ran.Err;
  // An exit code of 0 doesn't prove that a picture was written, so the file must open and start
  // with the eight-byte PNG signature. A shorter file fails the read.
  std::ifstream in(png, std::ios::binary);
  std::string head(8, '\0');
  if (!in.read(head.data(), 8) || head != "\x89PNG\r\n\x1a\n") {
    return Error::make("no PNG at " + png.string());
  }
  return {};
}

namespace {

// The frame's page is a file beside the harness; the harness reads its
// layout (file:// frames are the harness's own with
// --allow-file-access-from-files) and writes what it found into its pre.
constexpr const char* kHarness = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; background: #fff; } iframe { border: 0; display: block; }
</style></head><body>
<iframe id="page" src="page.html" width="@WIDTH@" height="900" scrolling="no"></iframe>
<pre id="result"></pre>
<script>
const words = @WORDS@;
const frame = document.getElementById('page');
frame.addEventListener('load', () => {
  const doc = frame.contentDocument;
  const root = doc.documentElement;
  const width = root.clientWidth;
  const problems = [];
  if (root.scrollWidth > width)
    problems.push('the page scrolls sideways: ' + root.scrollWidth + ' px');
  const describe = (el) => {
    const cls = typeof el.className === 'string' && el.className ? '.' + el.className.split(' ').join('.') : '';
    return el.tagName.toLowerCase() + cls + ' "' + (el.textContent || '').trim().slice(0, 50) + '"';
  };
  for (const el of doc.body.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.left < -0.5 || r.right > width + 0.5)
      problems.push('past the edge (' + Math.round(r.left) + '..' + Math.round(r.right) + ' px): ' + describe(el));
  }
  const found = {};
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  for (let node; (node = walker.nextNode());) {
    for (const word of words) {
      for (let at = node.data.indexOf(word); at >= 0; at = node.data.indexOf(word, at + 1)) {
        found[word] = true;
        const range = doc.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + word.length);
        const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top).sort((a, b) => a - b);
        let lines = tops.length ? 1 : 0;
        for (let i = 1; i < tops.length; ++i) if (tops[i] - tops[i - 1] > 3) ++lines;
        if (lines > 1) problems.push('broken over ' + lines + ' lines: ' + word + ' in ' + describe(node.parentElement));
      }
    }
  }
  for (const word of words) if (!found[word]) problems.push('not on the page: ' + word);
  frame.height = root.scrollHeight;
  document.getElementById('result').textContent =
      'size ' + width + ' ' + root.scrollHeight + '\n' + problems.join('\n');
});
</script></body></html>
)";

// The search resumes after the inserted text, so a replacement that contains what is not expanded
// again. what must not be empty, or the loop would never end.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// A JavaScript string literal of text (JSON's rules, which it shares).
std::string scriptString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// &amp; has to come last. Page text &lt; is dumped as &amp;lt; and must return to &lt;, but
// decoding &amp; first would turn it into <.
std::string unescapedText(std::string text) {
  text = replaced(std::move(text), "&lt;", "<");
  text = replaced(std::move(text), "&gt;", ">");
  text = replaced(std::move(text), "&nbsp;", " ");
  return replaced(std::move(text), "&amp;", "&");
}

}  // namespace

// A word counts as found only within a single text node, so one split by inline markup is reported
// as not on the page. Its drawn boxes count as a new line when their tops differ by more than 3
// px: tops of 100, 101 and 118 make two lines. No word may be empty, as the harness's search loop
// would not end.
checker::Result<PageLayout> checkLayout(const std::string& html, int width,
                                        const std::vector<std::string>& words,
                                        const fs::path& png) {
  TempDir folder;
  if (folder.path().empty()) return {{}, Error::make("no temporary folder")};
  std::string list = "[";
  // The size test is true once a word follows the bracket, so a and b give ["a","b"]. With no
  // words the list is [], and only the edges are checked.
  for (const std::string& word : words) list += (list.size() > 1 ? "," : "") + scriptString(word);
  list += "]";
  writeFile(folder.path() + "/page.html", html);
  // The words go in last, so a word containing @WIDTH@ stays as it is.
  writeFile(folder.path() + "/harness.html",
            replaced(replaced(kHarness, "@WIDTH@", std::to_string(width)), "@WORDS@", list));
  const std::string url = "file://" + folder.path() + "/harness.html";

  TempDir profile;
  // For a width of 390 the window is 500 wide, while the frame inside it keeps 390.
  BrowserView view{std::max(width, 500), 900};
  view.FileAccess = true;
  std::vector<std::string> args = baseFlags(profile.path(), view);
  args.push_back("--virtual-time-budget=3000");
  args.push_back("--dump-dom");
  args.push_back(url);
  auto dom = runChromium(std::move(args), view);
  if (dom.Err) return {{}, dom.Err};
  const std::size_t open = dom.Value.find("<pre id=\"result\">");
  // Text in the dump has its < escaped, so a problem that quotes </pre> can't end the match early.
  // If open is npos, this search gives npos too.
  const std::size_t close = dom.Value.find("</pre>", open);
  if (open == std::string::npos || close == std::string::npos)
    return {{}, Error::make("the harness wrote nothing")};
  const std::size_t from = open + std::string("<pre id=\"result\">").size();
  std::istringstream lines(unescapedText(dom.Value.substr(from, close - from)));
  PageLayout layout;
  std::string word;
  // The first line reads like "size 390 1200". If the frame's load handler never ran, the pre is
  // empty and the read fails here.
  if (!(lines >> word >> layout.Width >> layout.Height) || word != "size")
    return {{}, Error::make("the harness did not measure the page")};
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line))
    if (!line.empty()) layout.Problems.push_back(line);

  // The whole page, as tall as it is (bounded).
  view.Height = std::clamp(layout.Height, 200, 8000);
  // The harness runs again and stretches its frame to the page's full height, which is why view
  // keeps FileAccess. A 12000 px page is cut at 8000. If the picture fails, the measured layout is
  // dropped as well.
  if (Error shot = screenshot(url + "?shot", png, view)) return {{}, shot};
  return {std::move(layout), {}};
}

}  // namespace reportsvc::testing
