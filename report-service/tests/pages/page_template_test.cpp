// The compiled page templates against kainjow mustache: the same template
// text and data must give the same bytes (standalone lines, sections over
// every kind of value, partials, escaping of hostile text), for small
// templates made to hit each rule and for every page the service renders,
// whose templates are compiled once and shared by the rendering threads.
#include <gtest/gtest.h>
#include <kainjow/mustache.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "diagnosis/diagnosis.h"
#include "diagnosis/ip_owners.h"
#include "page_templates.h"
#include "pages/page_template.h"
#include "pages/pages.h"

namespace reportsvc {
namespace {

using checker::HopInfo;
using checker::Report;
using checker::ServerCheck;

// Rebuilds the page data as kainjow's own type, going down through objects and lists, so that both
// renderers work from the same values. A new kind of PageData needs a case here, or it falls
// through to an empty kainjow value and the comparison no longer means anything.
kainjow::mustache::data toKainjow(const PageData& value) {
  using Kind = PageData::Kind;
  using KData = kainjow::mustache::data;
  switch (value.kind()) {
    case Kind::Object: {
      KData object;
      for (const PageData::Field& field : value.fields())
        object.set(std::string(field.Name), toKainjow(field.Value));
      return object;
    }
    case Kind::List: {
      KData list(KData::type::list);
      for (const PageData& item : value.values()) list.push_back(toKainjow(item));
      return list;
    }
    case Kind::Text:
      return KData(std::string(value.text()));
    case Kind::True:
      return KData(true);
    case Kind::False:
      return KData(false);
  }
  return KData();
}

// The text parsed afresh by kainjow, partials given in the data and values
// neutralised before they are escaped, as the pages were rendered before
// their templates were compiled once.
std::string kainjowRender(std::string_view text, const PageData& data,
                          const std::vector<PageTemplate::Partial>& partials) {
  kainjow::mustache::data context = toKainjow(data);
  for (const PageTemplate::Partial& partial : partials) {
    const std::string partialText(partial.Text);
    // The lambda keeps its own copy of the text, since kainjow calls it when the render reaches
    // the partial's tag, after this loop has ended.
    context.set(std::string(partial.Name),
                kainjow::mustache::partial([partialText] { return partialText; }));
  }
  kainjow::mustache::mustache tmpl{std::string(text)};
  // Takes the place of kainjow's default escaping, which is why html_escape is called by hand
  // after neutralise. Tags that ask for no escaping do not pass through it, so their values come
  // out as they are.
  tmpl.set_custom_escape([](const std::string& value) {
    return kainjow::mustache::html_escape(checker::neutralise(value));
  });
  std::string html = tmpl.render(context);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(tmpl.is_valid()) << tmpl.error_message();
  return html;
}

// Markup, text that is escaped already, control characters, direction overrides, broken UTF-8,
// empty and blank text, and ordinary Cyrillic that must survive. The one with mustache tags in it
// shows that a value is written out and not read as a template.
const std::vector<std::string> kHostile = {
    "<script>document.title='pwned'</script>",
    "\"><img src=x onerror=alert(1)>",
    "a&lt;b&amp;",
    "core\x1b[31m\nred\x7f\r\n",
    "x\u0085y",
    "evil\u202Etxt.exe\u2066",
    "bad\xff\xc0z",
    "{{id}}{{{style}}}",
    "",
    "  \t ",
    "Сервер «Москва» — ✗",
};

// Plain strings as items: inside such a section a name cannot be found in the item and is looked
// up further out.
PageData textList(std::vector<std::string> texts) {
  PageData list = PageData::list();
  for (std::string& text : texts) list.push(std::move(text));
  return list;
}

// Objects with a name as items, so that inside the section the item's name hides the one at the
// root.
PageData namedList(std::vector<std::string> names) {
  PageData list = PageData::list();
  for (std::string& name : names) {
    PageData item;
    item.set("name", std::move(name));
    list.push(std::move(item));
  }
  return list;
}

// Every kind of value under the names the small templates use.
PageData sampleData(const std::string& hostile) {
  PageData data;
  // What a section shows when its own item has no name: "({{name}})" over the list unnamed gives
  // "(root name)".
  data.set("name", "root name");
  data.set("hostile", hostile);
  data.set("yes", true);
  data.set("no", false);
  data.set("blank", "");
  data.set("spaces", "  \t");
  data.set("none", PageData::list());
  data.set("texts", textList({"one", hostile}));
  data.set("items", namedList({"first", hostile, ""}));
  PageData unnamed = PageData::list();
  unnamed.push(PageData());
  data.set("unnamed", std::move(unnamed));
  PageData nested = PageData::list();
  // The two rows differ on purpose: row 0 has the hostile cell and a false flag, row 1 a plain
  // cell and a true one, so a value carried over from one row to the next would show.
  for (int i = 0; i < 2; ++i) {
    PageData row;
    row.set("name", "row " + std::to_string(i));
    row.set("cells", namedList({"a", i == 0 ? hostile : std::string("b")}));
    row.set("flag", i == 1);
    nested.push(std::move(row));
  }
  data.set("rows", std::move(nested));
  PageData inner;
  // Has a title but no name, so one section finds one tag inside the object and the other outside
  // it.
  inner.set("title", hostile);
  data.set("object", std::move(inner));
  data.set("empty_object", PageData());
  return data;
}

// The partial line ends in a line feed and sections does not, since the end of a partial affects
// the line it is put into. The partial outer includes another partial.
const std::vector<PageTemplate::Partial> kPartials = {
    {"line", "<p>{{name}}</p>\n"},
    {"sections", "{{#items}}\n  <li>{{name}}</li>\n{{/items}}\n{{^none}}none{{/none}}"},
    {"outer", "[{{>line}}]"},
};

TEST(PageTemplate, RendersWhatKainjowRendersForTheSameText) {
  // Most of these turn on standalone lines: a section or comment tag alone on its line takes the
  // whole line away, including blanks around it and a CR LF, while a tag that shares its line with
  // text leaves the line end in place. The others cover values used as sections, nested sections,
  // partials inside loops, and stray braces.
  const std::vector<std::string> templates = {
      "plain text, no tags",
      "{{name}} {{ name }} {{hostile}} {{{hostile}}} {{&hostile}} {{& hostile }} {{missing}}",
      "a\n{{#yes}}\nshown\n{{/yes}}\n{{#no}}\nhidden\n{{/no}}\n{{#missing}}\nx\n{{/missing}}\nz\n",
      "  {{#yes}}  \n\t{{^no}}\t\nindented\n  {{/no}}\n{{/yes}}  \nend",
      "{{#items}}\n<li>{{name}}|{{hostile}}</li>\n{{/items}}\n{{^items}}no items{{/items}}\n",
      "{{#none}}never{{/none}}{{^none}}\nempty list\n{{/none}}\n",
      "{{#texts}}[{{name}}]{{/texts}} {{#unnamed}}({{name}}){{/unnamed}}\n",
      "{{#rows}}\n<tr>{{name}}{{#cells}}<td>{{name}}</td>{{/cells}}{{#flag}} "
      "flagged{{/flag}}</tr>\n"
      "{{/rows}}\n",
      "{{#object}}{{title}} {{name}}{{/object}} {{#empty_object}}{{name}}{{/empty_object}}\n",
      "{{#hostile}}as a section: {{name}}{{/hostile}}\n{{^hostile}}falsy{{/hostile}}\n",
      "{{#blank}}\n{{blank}}\n{{/blank}}\n{{#spaces}}\n{{spaces}}\n{{/spaces}}\nafter\n",
      "{{yes}}{{no}}{{items}}{{object}}\n",
      "{{! a comment }}\n{{!}}x{{! another }}\n",
      "crlf\r\n{{#yes}}\r\nline\r\n{{/yes}}\r\ncr\r{{#no}}\rno\r{{/no}}\rend",
      "{{>line}}\n{{#items}}{{>line}}{{/items}}\n{{>sections}}\n{{>outer}}\n",
      "{{#items}}\n{{>sections}}\n{{/items}}",
      "last line {{#yes}}{{/yes}}",
      "{{#yes}}\n{{/yes}}",
      "{{#yes}}  {{/yes}}",
      "{ {name} } {name}} }}{{name}}{{",
  };
  for (const std::string& hostile : kHostile) {
    const PageData data = sampleData(hostile);
    for (const std::string& text : templates) {
      SCOPED_TRACE(text + " / " + hostile);
      const auto compiled = PageTemplate::compile(text, kPartials);
      // Picks out the last template, whose final tag is never closed. It is expected to fail to
      // compile, so there is nothing to render.
      if (text.ends_with("{{")) {
        EXPECT_TRUE(compiled.Err);  // kainjow refuses it too (Unclosed tag)
        continue;
      }
      ASSERT_FALSE(compiled.Err) << compiled.Err.text();
      EXPECT_EQ(compiled.Value.render(data), kainjowRender(text, data, kPartials));
    }
  }
}

// Values that neutralise keeps are written without being rebuilt: the
// output must still be neutralise's, escaped, for text it changes and for
// text it keeps, wherever the text to change falls.
TEST(PageTemplate, WritesEachValueAsNeutraliseThenEscapeWould) {
  // The length is given because a string built from the bare literal would stop at the NUL: three
  // letters, the NUL and six letters make 10. The list puts the bytes to be changed at the start,
  // in the middle and at the end, among them UTF-8 that is overlong, cut short, a surrogate, or
  // beyond U+10FFFF.
  const std::string changed[] = {
      std::string("nul\0inside", 10),
      "tab\tnewline\ncr\r",
      "esc\x1B[2J",
      "del\x7F",
      "c1 \xC2\x80 and \xC2\x9F",
      "rlo \u202E lre \u202A pdf \u202C",
      "isolates \u2066\u2067\u2068\u2069",
      "invalid \xFF\xFE <b>",
      "overlong \xC0\xAF and \xE0\x80\xAF",
      "surrogate \xED\xA0\x80",
      "above the last code point \xF4\x90\x80\x80",
      "truncated at the end \xE2\x82",
      "truncated before ASCII \xF0\x9F\x98\"'",
      "lone continuation \x80&",
      "Сервер \u202E«Москва»\u2069 — ✗",
      "<b>&'\" written, then esc \x1B",
      "«<»&\xC2\x85",
  };
  // Text that looks suspicious but must stay as it is: zero-width characters, the LRM mark and the
  // no-break space are not among those replaced.
  const std::string kept[] = {
      "",
      "plain ASCII <a href=\"x\">&amp;</a> 'quoted'",
      "Сервер «Москва» — ✗ не отвечает",
      "服务器 <東京>",
      "emoji 😀🎮 & more",
      "zero-width\u200Bspace, joiner\u200D, LRM\u200E, nbsp\u00A0",
      " !~",
      "Ж<Ж>&\"' ёЁ \xC2\xA0",
  };
  const auto compiled = PageTemplate::compile("[{{value}}]");
  ASSERT_FALSE(compiled.Err) << compiled.Err.text();
  // Checks two things for each text: that isNeutral gives the expected answer, and that the
  // rendered value is the same as neutralising and then escaping it. An isNeutral that wrongly
  // said yes would let the raw bytes through to the page.
  auto check = [&](const std::string& text, bool neutral) {
    SCOPED_TRACE(text);
    EXPECT_EQ(checker::isNeutral(text), neutral);
    PageData data;
    data.set("value", text);
    EXPECT_EQ(compiled.Value.render(data),
              "[" + kainjow::mustache::html_escape(checker::neutralise(text)) + "]");
  };
  for (const std::string& text : changed) {
    // On its own the text starts at the first byte, where no kept text comes before it.
    check(text, false);
    // Past the first word of kept text and at the very end.
    check("0123456789abcdef" + text, false);
    // This prefix is 26 bytes long, mostly two-byte letters, so the text starts two bytes into an
    // eight-byte word; after the 16 digits and letters above it starts right at a word's edge.
    check("Ёжик в тумане, " + text, false);
  }
  for (const std::string& text : kept) {
    check(text, true);
    check("0123456789abcdef" + text, true);
  }
  // Escaping skips whole words too: each character with an entity, and the
  // neighbours of one, at every place in a word.
  for (const char* entityChars : {"&", "<", ">", "\"", "'", "&<"}) {
    // The base text has 18 letters, so the positions 0 to 17 cover two whole eight-byte words and
    // the start of a third. Inserted at 7 or 15, the pair "&<" lies across the border of two
    // words.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text = "abcdefghijklmnopqr";
      text.insert(at, entityChars);
      // True because characters that HTML escapes are still neutral: escaping and neutralising are
      // separate steps.
      check(text, true);
    }
  }
}

// Names are compared by their first eight bytes and length before the
// rest: names alike in those must still be told apart, inside sections too,
// where a miss goes on to the enclosing objects.
TEST(PageTemplate, NamesAlikeInTheirFirstBytesAreToldApart) {
  PageData data;
  // The names ending in _one and _two share their first eight bytes and their length of 12, so
  // only the remaining bytes tell them apart. The seven-letter name and the single letter are
  // shorter than the eight bytes compared first.
  data.set("abcdefgh", "eight");
  data.set("abcdefgh_one", "outer one");
  data.set("abcdefgh_two", "outer two");
  data.set("abcdefg", "seven");
  data.set("a", "one letter");
  PageData inner;
  // Hides the outer value of the same name inside the section, while abcdefgh_one, which inner
  // lacks, must still be found outside.
  inner.set("abcdefgh_two", "inner two");
  inner.set("ab", "inner ab");
  data.set("inner", std::move(inner));
  // The names ab, abcdefgh_ and abcdefgh_twp do not exist at the root and must come out empty, as
  // must abcdefgh_three inside the section; a comparison that stopped early would print a
  // neighbour's value instead.
  const std::string text =
      "{{abcdefgh}}|{{abcdefgh_one}}|{{abcdefgh_two}}|{{abcdefg}}|{{a}}|{{ab}}|{{abcdefgh_}}|"
      "{{abcdefgh_twp}}\n{{#inner}}{{abcdefgh_one}}|{{abcdefgh_two}}|{{abcdefgh}}|{{ab}}|{{a}}|"
      "{{abcdefgh_three}}{{/inner}}\n";
  const auto compiled = PageTemplate::compile(text);
  ASSERT_FALSE(compiled.Err) << compiled.Err.text();
  const std::string html = compiled.Value.render(data);
  EXPECT_EQ(html, kainjowRender(text, data, {}));
  // The expected text is also spelled out, so the test does not rest only on the two renderers
  // agreeing with each other.
  EXPECT_EQ(html,
            "eight|outer one|outer two|seven|one letter|||\n"
            "outer one|inner two|eight|inner ab|one letter|\n");
}

TEST(PageTemplate, RefusesTemplatesItWouldNotRenderAlike) {
  // The first partial includes itself and would expand without end. The second opens a section
  // that the text around it closes, so neither is whole by itself.
  const std::vector<PageTemplate::Partial> partials = {{"self", "x{{>self}}"},
                                                       {"open", "{{#yes}}"}};
  // Unclosed tags, sections that are unclosed, unopened or crossed, a change of delimiters, dotted
  // and empty names, the bare dot, and partials that are unknown or unusable. An error when
  // compiling is better than a page that quietly differs.
  for (const char* text : {
           "{{name",
           "{{{name}}",
           "{{#yes}}unclosed",
           "{{/yes}}",
           "{{#yes}}{{/no}}",
           "{{#yes}}{{#no}}{{/yes}}{{/no}}",
           "{{=<% %>=}}",
           "{{object.title}}",
           "{{.}}",
           "{{}}",
           "{{#}}{{/}}",
           "{{>unknown}}",
           "{{>self}}",
           "{{>open}}{{/yes}}",
       }) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(PageTemplate::compile(text, partials).Err);
  }
}

// --- every page -------------------------------------------------------------

const std::vector<PageTemplate::Partial> kPagePartials = {{"style", templates::style},
                                                          {"route", templates::route},
                                                          {"local_time", templates::local_time}};

// A pass whose every text from outside is hostile; the routes have a silent
// hop, a hop without a name, one that ends early, one on every trace, none.
Report passDocument(int targets, const std::string& hostile) {
  // The special cases hang on the target's index, so it takes six targets, 0 to 5, to reach them
  // all; with fewer, some branches of the page are not compared.
  Report report;
  report.Version = hostile;
  report.OS = hostile + "windows/amd64";
  report.Timestamp = hostile;
  report.PlayerIP = "203.0.113.7";
  for (int t = 0; t < targets; ++t) {
    ServerCheck check;
    check.Name = hostile + "Сервер Москва " + std::to_string(t);
    check.Host = t == 1 ? hostile : "game" + std::to_string(t) + ".example.net";
    check.Port = 27015 + t;
    // ICMP fails for target 3 alone, TCP for every fourth target from 0, and UDP for every third
    // from 1. Of the first six, targets 0 and 4 fail TCP and 1 and 4 fail UDP, so target 4 fails
    // both and targets 2 and 5 pass everything.
    check.ICMP = {t != 3, 23, t != 3 ? "" : "таймаут"};
    check.TCP = {t % 4 != 0, 24, t % 4 != 0 ? "" : hostile};
    check.UDP = {t % 3 != 1, 25, ""};  // a failure without a reason
    for (int h = 1; h <= 15; ++h) {
      HopInfo hop{h, "198.51.100." + std::to_string(h),
                  "ae" + std::to_string(h) + ".core" + std::to_string(t) + ".example.net", 2 * h,
                  false};
      // Replaces the whole hop, so the address and the name are empty too, as for a hop that did
      // not answer.
      if (h == 7) hop = {h, "", "", 0, true};  // a silent hop
      if (h == 2) hop.Host = hostile;
      if (h == 3 && t == 4) hop.IP = hostile;
      if (h == 4) hop.Host.clear();
      check.ICMPTrace.push_back(hop);
    }
    // The copy is made before the ICMP route is cut or cleared below. Target 2 keeps four hops,
    // target 3 has the route under both ICMP and UDP, and target 5 is left with no route at all,
    // since its TCP check passed and nothing was copied.
    if (!check.TCP.OK) check.TCPTrace = check.ICMPTrace;
    if (t == 2) check.ICMPTrace.resize(4);
    if (t == 3) check.UDPTrace = check.ICMPTrace;
    if (t == 5) check.ICMPTrace.clear();
    report.Servers.push_back(check);
  }
  return report;
}

NetworkFacts factsWithOwners(bool owners, const std::string& ownerName) {
  NetworkFacts facts;
  facts.ProviderBlocks = AddressBlocks::parse("203.0.113.0/24").Value;
  // Without a table Owners stays unset, and the page is rendered with no owner for any hop.
  if (!owners) return facts;
  auto table = std::make_shared<IPOwnerTable>();
  std::string quoted;
  // Doubles each quote, as a quoted CSV field needs, so that a hostile name with quotes or line
  // breaks in it stays one field.
  for (char c : ownerName) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  table->add("198.51.100.0,198.51.100.127,64500,\"" + quoted +
             "\"\n198.51.100.128,198.51.100.255,64501,\n203.0.113.0,203.0.113.255,64502,Home\n");
  table->build();
  facts.Owners = table;
  return facts;
}

Incidents incidentsWith(const std::string& hostile, int targets) {
  Incidents in;
  in.FromMs = 1773480413999;
  // One hour, which the twelve bins of five minutes below fill exactly: 12 times 300000 ms is
  // 3600000 ms.
  in.ToMs = in.FromMs + 3600000;
  in.Reports = 42;
  in.MinPlayers = 5;
  in.BinMs = 300000;
  for (int k = 0; k < 3; ++k)
    in.Hops.push_back({k == 1 ? "" : "192.0.2." + std::to_string(k), k == 2 ? "" : hostile, 6 - k,
                       9, k != 1, k == 0 ? "" : hostile, 10 + k, 0.37 + k / 10.0, 0.2 + k / 20.0});
  in.HopNetworks = {{hostile, 6, 10, 0.6, 0.3, true}, {"", 1, 4, 0.25, 0.01, false}};
  // Each index leaves something different out. Target 1 has no end hops, bins or lag, target 2 no
  // failing networks but fails for most players, and target 0 has everything, including the
  // networks its failures and its lag are put down to.
  for (int t = 0; t < targets; ++t) {
    TargetIncidents target;
    target.Host = hostile + "game" + std::to_string(t);
    target.Port = 27015 + t;
    target.Reports = 30;
    target.Players = 20;
    target.ICMPFailed = 3 * t;
    target.TCPFailed = 5;
    target.ICMPChecked = 30;
    // Zero checks beside five failures, the case in which a share of failed checks has nothing to
    // be divided by.
    target.TCPChecked = t == 1 ? 0 : 25;
    target.UDPChecked = 25;
    target.FailingPlayers = 7;
    target.PassingPlayers = 13;
    target.FailingForMost = t == 2;
    if (t != 1) target.EndHops = in.Hops;
    if (t != 2) target.FailingNetworks = {{hostile, 8, 6}, {"198.51.0.0/16", 4, 1}};
    if (t == 0) target.ConcentratedIn = hostile;
    for (int b = 0; t != 1 && b < 12; ++b)
      target.Bins.push_back({in.FromMs + b * in.BinMs, b % 3, b % 5, b % 2});
    if (t != 1) {
      target.LaggingPlayers = 9;
      target.LagNetworks = {{hostile, 6, 12, 0.5, 0.25, true}, {"", 1, 3, 0.33, 0.01, false}};
      if (t == 0) target.LagIn = hostile;
    }
    in.Targets.push_back(target);
  }
  return in;
}

SupportPage supportWith(const std::string& hostile, int rows) {
  // The row count picks the state of the whole page. 0 is a search that found nothing; 1 has an
  // error and a next page but no previous one; 3 is a filtered list with links both ways.
  SupportPage page;
  page.Query = page.Address = page.Network = page.Target = page.From = page.To = hostile;
  page.Searched = rows == 0;
  // True for 1 and for 3 rows, false for 0.
  page.FailingOnly = rows % 2 == 1;
  page.Filtered = rows > 1;
  page.Error = rows == 1 ? hostile : "";
  page.Page = rows + 1;
  page.PreviousQuery = rows > 1 ? "address=" + hostile : "";
  page.NextQuery = rows > 0 ? "page=" + hostile : "";
  for (int row = 0; row < rows; ++row)
    page.Latest.push_back({{hostile + std::to_string(row), 1773480413999 + row, 1773480414999},
                           hostile + "/../x?y#z",
                           hostile,
                           row * 3,
                           row,
                           hostile,
                           hostile,
                           {hostile, hostile},
                           {hostile}});
  return page;
}

// Renders each kind of page with every hostile text and compares it with kainjow parsing the same
// template afresh over the same page data. A change to a template or to the data is followed
// without touching the test; what fails it is the two renderers disagreeing.
TEST(PageTemplate, EveryPageMatchesAFreshKainjowParse) {
  for (const std::string& hostile : kHostile) {
    for (bool owners : {false, true}) {
      for (int targets : {0, 6}) {
        // With no targets one hostile text is enough, the empty one, which still runs with and
        // without owners.
        if (targets == 0 && !hostile.empty()) continue;
        SCOPED_TRACE("report page, " + std::to_string(targets) + " targets, owners " +
                     std::to_string(owners) + ": " + hostile);
        const ReportMeta meta{hostile, 1773480413999, 1709251199999};
        const Report report = passDocument(targets, hostile);
        ReportDiagnosis diagnosis = diagnoseReport(report, factsWithOwners(owners, hostile));
        // A pass without targets has no first one to write to. Setting this text and the summary
        // by hand puts hostile text where the diagnosis would have composed its own.
        if (!diagnosis.Targets.empty()) diagnosis.Targets[0].PeersText = hostile;
        diagnosis.Summary = hostile;
        EXPECT_EQ(renderReportPage(meta, report, diagnosis),
                  kainjowRender(templates::report, reportPageData(meta, report, diagnosis),
                                kPagePartials));
      }
    }
    // One value for each of the three states that supportWith tells apart.
    for (int rows : {0, 1, 3}) {
      SCOPED_TRACE("support page, rows " + std::to_string(rows) + ": " + hostile);
      const SupportPage page = supportWith(hostile, rows);
      EXPECT_EQ(renderSupportPage(page),
                kainjowRender(templates::support, supportPageData(page), kPagePartials));
    }
    // Up to three, because the special cases of incidentsWith are targets 0, 1 and 2.
    for (int targets : {0, 1, 3}) {
      SCOPED_TRACE("incidents page, targets " + std::to_string(targets) + ": " + hostile);
      const Incidents incidents = incidentsWith(hostile, targets);
      EXPECT_EQ(renderIncidentsPage(incidents),
                kainjowRender(templates::incidents, incidentsPageData(incidents), kPagePartials));
    }
    SCOPED_TRACE("message page: " + hostile);
    EXPECT_EQ(
        renderMessagePage(hostile, hostile + "!"),
        kainjowRender(templates::message, messagePageData(hostile, hostile + "!"), kPagePartials));
  }
}

// The pages render on a pool of threads from one compiled template each.
TEST(PageTemplate, OneCompiledTemplateServesManyThreadsAtOnce) {
  const Report report = passDocument(10, "<b>");
  const ReportDiagnosis diagnosis = diagnoseReport(report, factsWithOwners(true, "Net"));
  const ReportMeta meta{"ABCD2345", 1773480413999, 1709251199999};
  // Rendered before any thread starts, and from then on only read, like the report and the
  // diagnosis.
  const std::string expected = renderReportPage(meta, report, diagnosis);
  // One counter for each thread, with its size fixed beforehand. It holds int and not bool because
  // a vector of bool packs its elements into shared bytes, and the threads would then write over
  // each other.
  std::vector<int> differing(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < differing.size(); ++t)
    threads.emplace_back([&, t] {
      // Eight renders in each of four threads, 32 in all, so that they overlap; each page that
      // differs adds one to its thread's counter.
      for (int i = 0; i < 8; ++i)
        differing[t] += renderReportPage(meta, report, diagnosis) != expected;
    });
  // The counters may be read only after every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(differing, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace reportsvc
