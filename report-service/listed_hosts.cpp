/*
 * Turns the host names of a server list into addresses and publishes them as a read-only map
 * behind a shared pointer. A refresh leaves its names in waiting_ and starts the worker if none
 * runs; the worker resolves outside the mutex, swaps in the new map and repeats until no names
 * wait. Each lookup gets a detached thread and a shared record, so a lookup that outlasts the
 * deadline still has somewhere valid to write its answer.
 */
#include "listed_hosts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "formats/records.h"

namespace reportsvc {
namespace {

// One lookup's answer, shared by the waiting refresh and the thread doing
// the lookup, which may outlive the wait.
struct Lookup {
  std::mutex Mutex;
  std::condition_variable Done;
  std::optional<checker::Result<std::vector<checker::IPAddress>>> Answer;
};

// Frees a getaddrinfo list on every way out.
struct AddressList {
  addrinfo* List = nullptr;
  ~AddressList() {
    if (List) freeaddrinfo(List);
  }
};

}  // namespace

// A list that does not read gives no names. Duplicates are told by hostNameKey, but the name is
// returned as the list first spells it.
std::vector<std::string> listedHostNames(std::string_view serverList, std::size_t limit) {
  std::vector<std::string> names;
  auto list = checker::readServerList(serverList);
  if (list.Err) return names;
  std::set<std::string> seen;
  for (const checker::ServerEntry& entry : list.Value) {
    if (entry.Host.empty() || checker::parseIPAddress(entry.Host)) continue;
    if (names.size() >= limit) break;
    if (seen.insert(hostNameKey(entry.Host)).second) names.push_back(entry.Host);
  }
  return names;
}

checker::Result<std::vector<checker::IPAddress>> resolveWithSystem(const std::string& name) {
  checker::Result<std::vector<checker::IPAddress>> result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  AddressList found;
  const int failed = getaddrinfo(name.c_str(), nullptr, &hints, &found.List);
  if (failed != 0) {
    result.Err =
        checker::Error::make(checker::ErrorKind::Unreachable, name + ": " + gai_strerror(failed));
    return result;
  }
  for (const addrinfo* at = found.List; at; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (at->ai_family == AF_INET)
      bytes = &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr;
    else if (at->ai_family == AF_INET6)
      bytes = &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr;
    if (!bytes || !inet_ntop(at->ai_family, bytes, text, sizeof text)) continue;
    if (auto address = checker::parseIPAddress(text))
      if (std::find(result.Value.begin(), result.Value.end(), *address) == result.Value.end())
        result.Value.push_back(*address);
  }
  return result;
}

ListedHosts::ListedHosts(Resolve resolve, std::chrono::milliseconds timeout, Log log)
    : resolve_(std::move(resolve)),
      timeout_(timeout),
      log_(std::move(log)),
      current_(std::make_shared<const ListedAddresses>()) {}

ListedHosts::~ListedHosts() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Names not yet taken up are forgotten, so run() ends after the refresh in hand; the join
    // below may still wait for that one, about one timeout at most for its lookups.
    waiting_.reset();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ListedHosts::refresh(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // Replaces names still waiting: if B and then C are asked for while A is being resolved, only C
  // follows A.
  waiting_ = std::move(names);
  if (running_) return;  // the running refresh takes them up when it ends
  running_ = true;
  // The last worker has finished (running_ was false): join it first.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this] { run(); });
}

void ListedHosts::run() {
  std::unique_lock lock(mutex_);
  while (waiting_ && !stopping_) {
    std::vector<std::string> names = std::move(*waiting_);
    waiting_.reset();
    // resolveAll calls current(), which takes this same mutex, so holding it here would deadlock.
    lock.unlock();
    ListedAddresses resolved = resolveAll(names);
    lock.lock();
    current_ = std::make_shared<const ListedAddresses>(std::move(resolved));
  }
  // Cleared under the same lock hold that found waiting_ empty. A refresh() coming later therefore
  // sees no worker and starts one, and its names are not left behind.
  running_ = false;
  changed_.notify_all();
}

void ListedHosts::waitForRefresh() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !running_; });
}

std::shared_ptr<const ListedAddresses> ListedHosts::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

ListedAddresses ListedHosts::resolveAll(const std::vector<std::string>& names) const {
  // All at once, so a dead resolver costs one timeout, not one per name.
  std::vector<std::shared_ptr<Lookup>> lookups;
  for (const std::string& name : names) {
    auto lookup = std::make_shared<Lookup>();
    lookups.push_back(lookup);
    // The thread captures copies and the shared record, nothing of this object, because it may
    // still run after ListedHosts is destroyed.
    std::thread([lookup, name, resolve = resolve_] {
      auto answer = resolve(name);
      // Locked only once resolve has returned; held during the lookup, it would keep the waiting
      // side from giving up at the deadline.
      std::lock_guard lock(lookup->Mutex);
      lookup->Answer = std::move(answer);
      lookup->Done.notify_all();
    }).detach();
  }
  // One deadline serves the whole loop: with a 2 s timeout and ten silent names, the first wait
  // uses up the 2 s and the other nine return at once, still taking any answer already there.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const std::shared_ptr<const ListedAddresses> last = current();
  ListedAddresses out;
  std::size_t resolved = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string key = hostNameKey(names[i]);
    Lookup& lookup = *lookups[i];
    std::unique_lock lock(lookup.Mutex);
    lookup.Done.wait_until(lock, deadline, [&] { return lookup.Answer.has_value(); });
    if (lookup.Answer && !lookup.Answer->Err && !lookup.Answer->Value.empty()) {
      out[key] = lookup.Answer->Value;
      ++resolved;
      continue;
    }
    const std::string why = !lookup.Answer       ? std::string("no answer in time")
                            : lookup.Answer->Err ? lookup.Answer->Err.text()
                                                 : std::string("no addresses");
    // out starts empty and is filled only from names, so old addresses survive for a name still
    // listed, while one taken off the list disappears.
    const auto kept = last->find(key);
    if (kept != last->end()) {
      out[key] = kept->second;
      log_("listed host " + names[i] + ": " + why + "; keeping its last addresses");
    } else {
      log_("listed host " + names[i] + ": " + why);
    }
  }
  log_("listed hosts resolved: " + std::to_string(resolved) + " of " +
       std::to_string(names.size()));
  return out;
}

}  // namespace reportsvc
