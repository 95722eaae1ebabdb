// Mustache templates compiled once and rendered many times. The output is
// what kainjow mustache renders for the same text and data (the tests hold
// it to that, standalone-line rules included), with every value neutralised
// (checker::neutralise) and then HTML-escaped.
//
// render() is const and keeps all its state on its own stack, so one
// compiled template serves any number of threads at once.
//
// Understood: {{name}}, {{{name}}} and {{&name}} (not escaped), {{#name}},
// {{^name}}, {{/name}}, {{! comment}}, and {{>name}}, expanded from the
// partials given when compiled. Refused when compiled: dotted names and
// {{.}}, a change of delimiters, an unknown partial, unbalanced sections,
// an unclosed tag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pages/page_data.h"

namespace reportsvc {

class PageTemplate {
 public:
  struct Partial {
    std::string_view Name;
    std::string_view Text;
  };

  static checker::Result<PageTemplate> compile(std::string_view text,
                                               const std::vector<Partial>& partials = {});

  PageTemplate() = default;
  PageTemplate(PageTemplate&& other) noexcept
      : steps_(std::move(other.steps_)), textBytes_(other.textBytes_) {}
  PageTemplate& operator=(PageTemplate&& other) noexcept {
    steps_ = std::move(other.steps_);
    textBytes_ = other.textBytes_;
    return *this;
  }

  std::string render(const PageData& data) const;

 private:
  enum class Op : std::uint8_t { Text, Newline, Escaped, Raw, Section, Inverted };
  struct Step {
    Op What = Op::Text;
    std::string Text;        // Text, Newline: what to write; the others: the name
    std::size_t End = 0;     // Section, Inverted: the index past the section's steps
    std::uint64_t Head = 0;  // the others: PageData::headOf(Text)
  };
  class Renderer;

  static checker::Error compileInto(std::string_view text, const std::vector<Partial>& partials,
                                    int depth, std::vector<Step>& steps);

  std::vector<Step> steps_;
  std::size_t textBytes_ = 0;
  mutable std::atomic<std::size_t> lastBytes_{0};  // the size of a recent page
};

}  // namespace reportsvc
