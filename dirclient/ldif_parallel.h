// The threads of the LDIF engine's stages: how many processors the process may use, and running
// one piece of work per thread.
#pragma once

#include <sched.h>

#include <algorithm>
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
