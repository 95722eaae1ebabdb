#include "pages/page_template.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace reportsvc {
namespace {

constexpr int kMaxPartialDepth = 8;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The length of the line break at the start of text, 0 if there is none.
std::size_t lineBreakAt(std::string_view text) {
  if (text.starts_with("\r\n")) return 2;
  if (text.starts_with('\n') || text.starts_with('\r')) return 1;
  return 0;
}

// The entity for each byte that needs one, empty for the rest.
constexpr std::array<std::string_view, 256> kEntities = [] {
  std::array<std::string_view, 256> entities{};
  entities['&'] = "&amp;";
  entities['<'] = "&lt;";
  entities['>'] = "&gt;";
  entities['"'] = "&quot;";
  entities['\''] = "&apos;";
  return entities;
}();

// Nothing in the word needs an entity.
bool plainWord(std::uint64_t word) {
  using checker::wordHasByte;
  return !wordHasByte(word, '&') && !wordHasByte(word, '<') && !wordHasByte(word, '>') &&
         !wordHasByte(word, '"') && !wordHasByte(word, '\'');
}

void appendHTMLEscaped(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t from = 0, i = 0;
  while (i < n) {
    // Most of a value needs no entity: eight bytes at a time past it.
    std::uint64_t word;
    if (i + sizeof word <= n) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if (plainWord(word)) {
        i += sizeof word;
        continue;
      }
    }
    for (const std::size_t end = std::min(i + sizeof word, n); i < end; ++i) {
      const std::string_view entity = kEntities[static_cast<unsigned char>(text[i])];
      if (entity.empty()) continue;
      out.append(text.substr(from, i - from));
      out += entity;
      from = i + 1;
    }
  }
  out.append(text.substr(from));
}

// How one pass over a value treats each byte: kept as it is, written as an
// entity, or the lead of a two-byte letter (Cyrillic, Latin-1).
enum class ByteClass : unsigned char { Other, Plain, Special, Lead2 };
constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (int b = 0x20; b < 0x7F; ++b)
    classes[b] = kEntities[b].empty() ? ByteClass::Plain : ByteClass::Special;
  for (int b = 0xC2; b <= 0xDF; ++b) classes[b] = ByteClass::Lead2;
  return classes;
}();

// Names come from reverse lookups on the internet: a control or bidi
// character must show as a mark, not reorder or hide the text around it.
// Nearly every value on a page is printable ASCII and two-byte letters:
// one pass writes those, escaped; at anything else it takes back what it
// wrote and the value goes through neutralise first when that changes it.
void appendForPage(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  const std::size_t n = text.size();
  std::size_t from = 0;
  for (std::size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(text[i]);
    const ByteClass what = kByteClasses[b];
    if (what == ByteClass::Plain) {
      ++i;
      continue;
    }
    if (what == ByteClass::Special) {
      out.append(text.substr(from, i - from));
      out += kEntities[b];
      from = ++i;
      continue;
    }
    if (what == ByteClass::Lead2 && checker::keptTwoByteAt(text, i)) {
      i += 2;
      continue;
    }
    out.resize(mark);
    if (checker::isNeutral(text))
      appendHTMLEscaped(out, text);
    else
      appendHTMLEscaped(out, checker::neutralise(text));
    return;
  }
  out.append(text.substr(from));
}

}  // namespace

checker::Result<PageTemplate> PageTemplate::compile(std::string_view text,
                                                    const std::vector<Partial>& partials) {
  checker::Result<PageTemplate> result;
  result.Err = compileInto(text, partials, 0, result.Value.steps_);
  if (result.Err) {
    result.Value.steps_.clear();
    return result;
  }
  for (Step& step : result.Value.steps_) {
    if (step.What == Op::Text || step.What == Op::Newline)
      result.Value.textBytes_ += step.Text.size();
    else
      step.Head = PageData::headOf(step.Text);
  }
  return result;
}

checker::Error PageTemplate::compileInto(std::string_view text,
                                         const std::vector<Partial>& partials, int depth,
                                         std::vector<Step>& steps) {
  auto fault = [&](std::string what, std::size_t at) {
    return checker::Error::make(what + " at " + std::to_string(at));
  };
  std::vector<std::size_t> open;  // indices of the open sections' steps
  std::size_t at = 0;
  // Steps from here on may be joined: a section's end is no step of its
  // own, so the text after it must not join the section's last text.
  std::size_t joinFrom = steps.size();
  auto addText = [&](std::string_view piece) {
    if (steps.size() > joinFrom && steps.back().What == Op::Text)
      steps.back().Text += piece;
    else
      steps.push_back({Op::Text, std::string(piece), 0});
  };
  while (at < text.size()) {
    const std::size_t tagAt = text.find("{{", at);
    const std::size_t plainEnd = std::min(tagAt, text.size());
    // Plain text up to the tag, a line break as a step of its own.
    while (at < plainEnd) {
      if (const std::size_t length = lineBreakAt(text.substr(at))) {
        steps.push_back({Op::Newline, std::string(text.substr(at, length)), 0});
        at += length;
        continue;
      }
      std::size_t next = at;
      while (next < plainEnd && text[next] != '\n' && text[next] != '\r') ++next;
      addText(text.substr(at, next - at));
      at = next;
    }
    if (tagAt == std::string_view::npos) break;

    const bool tripleBrace = tagAt + 2 < text.size() && text[tagAt + 2] == '{';
    const std::size_t contentAt = tagAt + (tripleBrace ? 3 : 2);
    const std::string_view closer = tripleBrace ? "}}}" : "}}";
    const std::size_t closeAt = text.find(closer, contentAt);
    if (closeAt == std::string_view::npos) return fault("Unclosed tag", tagAt);
    at = closeAt + closer.size();
    std::string_view content = trim(text.substr(contentAt, closeAt - contentAt));

    Op what = Op::Escaped;
    char sigil = 0;
    if (tripleBrace) {
      what = Op::Raw;
    } else if (!content.empty() &&
               std::string_view("#^/>&!=").find(content[0]) != std::string_view::npos) {
      sigil = content[0];
      content = trim(content.substr(1));
    }
    if (sigil == '!') continue;
    if (sigil == '=') return fault("Changed delimiters are not supported", tagAt);
    if (content.empty() || content.find('.') != std::string_view::npos)
      return fault("Unsupported name \"" + std::string(content) + "\"", tagAt);
    switch (sigil) {
      case '#':
      case '^':
        open.push_back(steps.size());
        steps.push_back({sigil == '#' ? Op::Section : Op::Inverted, std::string(content), 0});
        break;
      case '/':
        if (open.empty() || steps[open.back()].Text != content)
          return fault("Unopened section \"" + std::string(content) + "\"", tagAt);
        steps[open.back()].End = steps.size();
        open.pop_back();
        break;
      case '>': {
        const auto partial = std::find_if(partials.begin(), partials.end(),
                                          [&](const Partial& p) { return p.Name == content; });
        if (partial == partials.end())
          return fault("Unknown partial \"" + std::string(content) + "\"", tagAt);
        if (depth >= kMaxPartialDepth) return fault("Partials nested too deep", tagAt);
        // The partial's own steps, spliced in: kainjow renders a partial into
        // the same line as the tag, so this is the same output.
        std::vector<Step> inner;
        if (checker::Error error = compileInto(partial->Text, partials, depth + 1, inner))
          return checker::Error::make("partial \"" + std::string(content) + "\": " + error.text());
        const std::size_t offset = steps.size();
        for (Step& step : inner) {
          if (step.What == Op::Section || step.What == Op::Inverted) step.End += offset;
          steps.push_back(std::move(step));
        }
        break;
      }
      default:
        steps.push_back({sigil == '&' ? Op::Raw : what, std::string(content), 0});
    }
    joinFrom = steps.size();
  }
  if (!open.empty())
    return checker::Error::make("Unclosed section \"" + steps[open.back()].Text + "\"");
  return {};
}

// kainjow's rendering, kept as its text buffer would be: a line that held a
// section tag and rendered to blanks only is left out, line break and all.
class PageTemplate::Renderer {
 public:
  Renderer(const std::vector<Step>& steps, std::size_t expected) : steps_(steps) {
    out_.reserve(expected);
  }

  std::string run(const PageData& data) {
    stack_.push_back(&data);
    walk(0, steps_.size());
    endLine({});
    return std::move(out_);
  }

 private:
  void walk(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Step& step = steps_[i];
      switch (step.What) {
        case Op::Text:
          out_ += step.Text;
          break;
        case Op::Newline:
          endLine(step.Text);
          break;
        case Op::Escaped:
        case Op::Raw:
          if (const PageData* value = find(step); value && value->kind() == PageData::Kind::Text) {
            if (step.What == Op::Escaped)
              appendForPage(out_, value->text());
            else
              out_ += value->text();
          }
          break;
        case Op::Section: {
          const PageData* value = find(step);
          if (value && !isFalsy(*value)) section(i + 1, step.End, value);
          i = step.End - 1;
          break;
        }
        case Op::Inverted: {
          const PageData* value = find(step);
          if (!value || isFalsy(*value)) section(i + 1, step.End, value);
          i = step.End - 1;
          break;
        }
      }
    }
  }

  static bool isFalsy(const PageData& value) {
    return value.kind() == PageData::Kind::False ||
           (value.kind() == PageData::Kind::List && value.values().empty());
  }

  void section(std::size_t begin, std::size_t end, const PageData* value) {
    if (value && value->kind() == PageData::Kind::List && !value->values().empty()) {
      for (const PageData& item : value->values()) {
        sectionTag_ = true;
        stack_.push_back(&item);
        walk(begin, end);
        stack_.pop_back();
        sectionTag_ = true;
      }
      return;
    }
    sectionTag_ = true;
    if (value) stack_.push_back(value);
    walk(begin, end);
    if (value) stack_.pop_back();
    sectionTag_ = true;
  }

  const PageData* find(const Step& step) const {
    const PageData::Key key{step.Text, step.Head};
    for (auto at = stack_.rbegin(); at != stack_.rend(); ++at)
      if (const PageData* value = (*at)->find(key)) return value;
    return nullptr;
  }

  void endLine(std::string_view lineBreak) {
    if (sectionTag_ && std::all_of(out_.begin() + static_cast<std::ptrdiff_t>(lineStart_),
                                   out_.end(), [](char c) { return c == ' ' || c == '\t'; }))
      out_.resize(lineStart_);
    else
      out_ += lineBreak;
    lineStart_ = out_.size();
    sectionTag_ = false;
  }

  const std::vector<Step>& steps_;
  std::string out_;
  std::size_t lineStart_ = 0;
  bool sectionTag_ = false;  // the line so far holds a section tag
  std::vector<const PageData*> stack_;
};

std::string PageTemplate::render(const PageData& data) const {
  // Room for a page as long as the last one, so the text is not moved as it
  // grows: pages run to hundreds of kilobytes.
  const std::size_t last = lastBytes_.load(std::memory_order_relaxed);
  std::string html = Renderer(steps_, std::max(textBytes_, last + last / 8)).run(data);
  lastBytes_.store(html.size(), std::memory_order_relaxed);
  return html;
}

}  // namespace reportsvc
