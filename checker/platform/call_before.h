// A blocking call that the caller waits for only until a deadline.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/clock.h"

namespace checker::platform {

// Runs call() on a detached thread and waits for its value until deadline.
// Empty when the deadline passes first or when no thread can be had. The thread owns call and
// shares only the slot for the value, which whichever of the two lets go last
// frees: a call that outlasts the wait finishes on its own without touching
// the caller's memory, even after the caller (or main) has returned.
template <typename Call>
std::optional<std::invoke_result_t<Call&>> callBefore(Call call, TimePoint deadline) {
  using Value = std::invoke_result_t<Call&>;
  struct Slot {
    std::mutex Mutex;
    std::condition_variable Done;
    std::optional<Value> Answer;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, call = std::move(call)]() mutable {
      Value answer = call();
      std::lock_guard<std::mutex> lock(slot->Mutex);
      slot->Answer = std::move(answer);
      slot->Done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(slot->Mutex);
  if (!slot->Done.wait_until(lock, deadline, [&] { return slot->Answer.has_value(); }))
    return std::nullopt;
  return std::move(slot->Answer);
}

}  // namespace checker::platform
