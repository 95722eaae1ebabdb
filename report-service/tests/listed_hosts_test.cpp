// The listed names the service resolves itself, with a resolver of the
// test's own: which names, the answers served, the last good answer kept
// when a lookup fails, a hung lookup given up at the deadline, and names no
// longer listed dropped.
#include "listed_hosts.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace reportsvc {
namespace {

using Addresses = std::vector<checker::IPAddress>;

checker::IPAddress address(const char* text) {
  return *checker::parseIPAddress(text);
}

TEST(ListedHosts, NamesOfTheListOnceEachAndNoAddresses) {
  const std::string list = R"([
    {"name":"A","host":"game.example","ports":[27015]},
    {"name":"B","host":"203.0.113.10","ports":[27015]},
    {"name":"C","host":"Game.Example.","ports":[27016]},
    {"name":"D","host":"2001:db8::10","ports":[27015]},
    {"name":"E","host":"other.example","ports":[27015]}])";
  EXPECT_EQ(listedHostNames(list), (std::vector<std::string>{"game.example", "other.example"}));
  EXPECT_EQ(listedHostNames(list, 1), (std::vector<std::string>{"game.example"}));
  EXPECT_TRUE(listedHostNames("not a list").empty());
}

// A resolver whose answers the test sets, and which can be held: a held
// name blocks until the test lets it go. Its state outlives the test for a
// lookup the service gave up and left running.
class TestResolver {
 public:
  void answer(const std::string& name, Addresses addresses) {
    std::lock_guard lock(state_->Mutex);
    state_->Answers[name] = std::move(addresses);
  }
  void fail(const std::string& name) {
    std::lock_guard lock(state_->Mutex);
    state_->Answers.erase(name);
  }
  void hold(const std::string& name) {
    std::lock_guard lock(state_->Mutex);
    state_->Held = name;
  }
  void release() { released_.set_value(); }

  ListedHosts::Resolve function() {
    return [state = state_, released = released_.get_future().share()](const std::string& name) {
      bool held = false;
      {
        std::lock_guard lock(state->Mutex);
        held = name == state->Held;
      }
      if (held) released.wait();
      checker::Result<Addresses> result;
      std::lock_guard lock(state->Mutex);
      const auto found = state->Answers.find(hostNameKey(name));  // DNS ignores case
      if (found == state->Answers.end())
        result.Err = checker::Error::make(checker::ErrorKind::Unreachable, "NXDOMAIN");
      else
        result.Value = found->second;
      return result;
    };
  }

 private:
  struct State {
    std::mutex Mutex;
    std::map<std::string, Addresses> Answers;
    std::string Held;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::promise<void> released_;
};

TEST(ListedHosts, AnswersAreKeptUntilTheListChangesAndAHungLookupIsGivenUp) {
  TestResolver resolver;
  std::vector<std::string> log;
  std::mutex logMutex;
  resolver.answer("game.example", {address("203.0.113.77")});
  resolver.answer("other.example", {address("198.51.100.9"), address("2001:db8::9")});
  ListedHosts hosts(resolver.function(), std::chrono::milliseconds(300),
                    [&](const std::string& line) {
                      std::lock_guard lock(logMutex);
                      log.push_back(line);
                    });
  EXPECT_TRUE(hosts.current()->empty());

  hosts.refresh({"Game.Example", "other.example", "missing.example"});
  hosts.waitForRefresh();
  ListedAddresses expected = {{"game.example", {address("203.0.113.77")}},
                              {"other.example", {address("198.51.100.9"), address("2001:db8::9")}}};
  EXPECT_EQ(*hosts.current(), expected);

  // The DNS fails for one name and hangs for the other: both keep their last
  // good answers, and the refresh ends at its deadline with the lookup still
  // hung.
  resolver.fail("game.example");
  resolver.hold("other.example");
  hosts.refresh({"game.example", "other.example"});
  hosts.waitForRefresh();
  EXPECT_EQ(*hosts.current(), expected);
  {
    std::lock_guard lock(logMutex);
    const std::string all = [&] {
      std::string joined;
      for (const std::string& line : log) joined += line + "\n";
      return joined;
    }();
    EXPECT_NE(all.find("listed host game.example: NXDOMAIN; keeping its last addresses"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("listed host other.example: no answer in time; keeping its last addresses"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("listed hosts resolved: 2 of 3"), std::string::npos) << all;
    EXPECT_NE(all.find("listed hosts resolved: 0 of 2"), std::string::npos) << all;
  }
  resolver.release();

  // A name no longer listed is dropped; a new answer replaces the old.
  resolver.answer("game.example", {address("203.0.113.78")});
  hosts.refresh({"game.example"});
  hosts.waitForRefresh();
  EXPECT_EQ(*hosts.current(), (ListedAddresses{{"game.example", {address("203.0.113.78")}}}));
}

}  // namespace
}  // namespace reportsvc
