// The threads of the LDIF engine's stages: how many processors the process may use, and running
// one piece of work per thread.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// At most this many threads work on one stage: more would not read the file faster.
constexpr size_t kLdifMaxThreads = 8;

// The processors this process may run on.
inline size_t UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(0) .. work(count - 1) on count threads, the first on the calling one. A thread
// that cannot be started leaves its part to the calling one.
template <typename Work>
void RunParallel(size_t count, const Work& work) {
  std::vector<std::thread> threads;
  std::vector<size_t> leftOver;
  for (size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&work, i] { work(i); });
    } catch (const std::system_error&) {
      leftOver.push_back(i);
    }
  }
  work(0);
  for (size_t i : leftOver) work(i);
  for (std::thread& thread : threads) thread.join();
}

// Hands out the parts 0 .. count - 1 to the threads that ask, each part once and in order: a
// thread takes the next part when it is done with its last, so that parts of unequal cost, or
// processors of unequal speed, leave no thread idle while others work.
class LdifSharedParts {
 public:
  explicit LdifSharedParts(size_t count) : count_(count) {}
  bool Next(size_t* part) {
    *part = next_.fetch_add(1, std::memory_order_relaxed);
    return *part < count_;
  }

 private:
  const size_t count_;
  std::atomic<size_t> next_{0};
};
