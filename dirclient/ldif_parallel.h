// The threads of the LDIF engine's stages: how many processors the process may use, and running
// pieces of work on a pool of threads.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

// Threads kept for the process's life, to which RunParallel hands its parts: starting a thread
// costs far more than waking one, most of all while other threads fault in fresh memory (each
// start then waits for the address space). One job runs at a time; the threads take its parts in
// turn, the caller too, so that a thread that cannot be started leaves its parts to the others.
class LdifThreadPool {
 public:
  // The process's pool; a child process after fork gets a fresh one, its parent's threads being
  // gone there.
  static LdifThreadPool* Shared() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      pool_ = new LdifThreadPool();  // never destroyed: its threads may outlive static objects
      pthread_atfork(nullptr, nullptr, [] { pool_ = new LdifThreadPool(); });
    });
    return pool_;
  }

  // Runs run(context, 0 .. count - 1), the parts taken in turn by count - 1 pool threads and the
  // calling one, and returns when all are done. False, with nothing run, while the pool runs
  // another job (a part of which may be the caller).
  bool TryRun(size_t count, void (*run)(const void*, size_t), const void* context) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    Job job;
    {
      std::lock_guard<std::mutex> hold(lock_);
      while (threads_ + 1 < count && StartThread()) {
      }
      job = Job{job_.number + 1, run, context, count};
      job_ = job;
      next_.store((job.number & 0xFFFFFFFFu) << 32);
      left_ = count;
    }
    wake_.notify_all();
    TakeParts(job);
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return left_ == 0; });
    return true;
  }

 private:
  struct Job {
    uint64_t number = 0;
    void (*run)(const void*, size_t) = nullptr;
    const void* context = nullptr;
    size_t count = 0;
  };
  bool StartThread() {
    try {
      std::thread([this, seen = job_.number] { Serve(seen); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads_;
    return true;
  }
  void Serve(uint64_t seen) {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return job_.number != seen; });
        job = job_;
        seen = job.number;
      }
      TakeParts(job);
    }
  }
  // Takes the job's parts while it has some left; a thread that comes late, when a later job
  // runs, takes nothing: next_ holds the number of the job beside that of its next part.
  void TakeParts(const Job& job) {
    size_t done = 0;
    uint64_t next = next_.load();
    while (next >> 32 == (job.number & 0xFFFFFFFFu) && (next & 0xFFFFFFFFu) < job.count) {
      if (!next_.compare_exchange_weak(next, next + 1)) continue;
      job.run(job.context, static_cast<size_t>(next & 0xFFFFFFFFu));
      ++done;
      next = next_.load();
    }
    if (done == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    left_ -= done;
    if (left_ == 0) done_.notify_all();
  }

  static inline LdifThreadPool* pool_ = nullptr;
  std::mutex busy_;  // held by the caller of the job that runs
  std::mutex lock_;  // guards what follows, but for next_
  std::condition_variable wake_, done_;
  size_t threads_ = 0;
  Job job_;  // the job that runs, or ran last
  size_t left_ = 0;
  std::atomic<uint64_t> next_{0};
};

// Runs work(0) .. work(count - 1) on up to count threads of the pool, the calling one among them;
// the parts are taken in turn, so a part must not wait for another. While the pool is busy (a
// part of its job runs this), each part gets a thread of its own, as does none that cannot be
// started: the calling one runs those.
template <typename Work>
void RunParallel(size_t count, const Work& work) {
  if (count <= 1) {
    if (count == 1) work(0);
    return;
  }
  const auto run = [](const void* context, size_t part) {
    (*static_cast<const Work*>(context))(part);
  };
  if (LdifThreadPool::Shared()->TryRun(count, run, &work)) return;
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
