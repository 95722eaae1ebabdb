// The provider's server list: good lists pass, and each mistake is named
// with its line.
#include "server_list_check.h"

#include <gtest/gtest.h>

namespace reportsvc {
namespace {

// The empty array is a valid list. The third text shows that capitalised keys are accepted and
// that an unknown member, even one with nested values, is no mistake.
TEST(ServerListCheckTest, GoodListsPass) {
  for (const char* text : {
           "[]",
           "[{\"name\":\"Frankfurt-1\",\"host\":\"203.0.113.10\",\"ports\":[27015,27016]}]\n",
           "[\n  {\"Name\": \"A\", \"Host\": \"game.example.net\", \"Ports\": [1],\n"
           "   \"comment\": {\"any\": [null, true]}}\n]\n",
       }) {
    SCOPED_TRACE(text);
    // An Error converts to true when it holds a mistake. The second call runs only when the
    // expectation fails, to print the reason.
    EXPECT_FALSE(checkServerList(text)) << checkServerList(text).text();
  }
}

TEST(ServerListCheckTest, MistakesAreNamedWithTheirLine) {
  // Error is the expected beginning of the message. Cases ending in "not JSON: " leave out the
  // detail that follows, so they don't depend on its wording.
  struct Case {
    const char* Label;
    const char* Text;
    const char* Error;
  } cases[] = {
      {"not an array", "{\"name\":\"A\"}",
       "line 1: the list must be a JSON array [...] of servers"},
      {"cut short", "[\n{\"name\":\"A\",\n", "line 3: not JSON: "},
      {"trailing comma", "[\n{\"name\":\"A\",\"host\":\"h\",\"ports\":[1]},\n]",
       "line 3: not JSON: "},
      {"port as text", "[\n{\"name\":\"A\",\n\"host\":\"h\",\n\"ports\":[\"27015\"]}]",
       "line 4: a port must be a number, not a text"},
      {"port out of range", "[{\"name\":\"A\",\"host\":\"h\",\n\"ports\":[70000]}]",
       "line 2: port 70000 is not a whole number from 1 to 65535"},
      {"port zero", "[{\"name\":\"A\",\"host\":\"h\",\"ports\":[0]}]",
       "line 1: port 0 is not a whole number from 1 to 65535"},
      {"port fraction", "[{\"name\":\"A\",\"host\":\"h\",\"ports\":[1.5]}]",
       "line 1: port 1.5 is not a whole number from 1 to 65535"},
      {"no ports", "[{\"name\":\"A\",\"host\":\"h\",\"ports\":[]}]",
       "line 1: \"ports\" is empty: give at least one port"},
      {"ports a number", "[{\"name\":\"A\",\"host\":\"h\",\"ports\":27015}]",
       "line 1: \"ports\" must be an array of numbers, not a number"},
      {"second entry without host",
       "[\n{\"name\":\"A\",\"host\":\"h\",\"ports\":[1]},\n{\"name\":\"B\",\"ports\":[1]}\n]",
       "line 3: server 2 has no \"host\""},
      {"no name", "[{\"host\":\"h\",\"ports\":[1]}]", "line 1: server 1 has no \"name\""},
      {"empty name", "[{\"name\":\"\",\"host\":\"h\",\"ports\":[1]}]", "line 1: \"name\" is empty"},
      {"host a number", "[{\"name\":\"A\",\"host\":1,\"ports\":[1]}]",
       "line 1: \"host\" must be a text (an address or a name), not a number"},
      {"name null", "[{\"name\":null,\"host\":\"h\",\"ports\":[1]}]",
       "line 1: \"name\" must be a text, not null, true or false"},
      {"entry a text", "[\"203.0.113.1\"]", "line 1: an entry must be an object {...}, not a text"},
      {"control character", "[{\"name\":\"A\\u0007\",\"host\":\"h\",\"ports\":[1]}]",
       "line 1: \"name\" holds a control character"},
      {"bad UTF-8", "[{\"name\":\"\xff\",\"host\":\"h\",\"ports\":[1]}]", "line 1: not JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    checker::Error error = checkServerList(c.Text);
    // Stops the test when a bad list passes, as there would be no message to compare.
    ASSERT_TRUE(error);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the full message is printed on a mismatch.
    EXPECT_EQ(error.text().rfind(c.Error, 0), 0u) << error.text();
  }
  // The length 5 is given because a view made from the bare literal would end at the zero byte and
  // hold only "[]", which is a good list.
  EXPECT_EQ(checkServerList(std::string_view("[]\0[]", 5)).text(), "line 1: a zero byte");
}

}  // namespace
}  // namespace reportsvc
