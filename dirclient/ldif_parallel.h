// The threads of the LDIF engine's stages: how many processors the process may use, and running
// pieces of work on a pool of threads.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// The processors that the threads of one job are on, one thread to a processor. Some schedulers
// (those of some virtual machines among them) keep threads woken together on the processor of the
// one that woke them, for hundreds of milliseconds, while others the process may use stay idle:
// each thread that takes parts of a job first moves to a processor that no other thread of the job
// holds.
class LdifProcessorClaims {
 public:
  // Forgets the claims of the job before; allowed are the processors of the new job.
  void Reset(const cpu_set_t& allowed) {
    allowed_ = allowed;
    for (std::atomic<uint64_t>& word : words_) word.store(0, std::memory_order_relaxed);
  }
  // Keeps the calling thread where it is when no other thread holds its processor; else moves it to
  // one that none holds, if there is one, and lets it run anywhere again: the scheduler leaves a
  // running thread where it is.
  void Claim() {
    const int current = sched_getcpu();
    if (current >= 0 && current < CPU_SETSIZE && CPU_ISSET(current, &allowed_) && Take(current))
      return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed_) || !Take(cpu)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) == 0)
        sched_setaffinity(0, sizeof allowed_, &allowed_);
      return;
    }
  }

 private:
  bool Take(int cpu) {
    const uint64_t bit = uint64_t{1} << (cpu % 64);
    return (words_[cpu / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
  }
  cpu_set_t allowed_{};
  std::atomic<uint64_t> words_[CPU_SETSIZE / 64] = {};
};

// Threads kept for the process's life, to which RunParallel hands its parts: starting a thread
// costs far more than waking one, most of all while other threads fault in fresh memory (each
// start then waits for the address space). One job runs at a time; each idle thread is given it
// in a slot of its own and woken alone, and the threads take its parts in turn, the caller too, so
// that a thread that cannot be started, or is not idle yet, leaves its parts to the others.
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

  // Runs run(context, 0 .. count - 1), the parts taken in turn by up to count - 1 pool threads
  // and the calling one, and returns when all are done. False, with nothing run, while the pool
  // runs another job (a part of which may be the caller).
  bool TryRun(size_t count, void (*run)(const void*, size_t), const void* context) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    const Job job{++jobs_, run, context, count};
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_ZERO(&allowed);
    claims_.Reset(allowed);
    next_.store((job.number & 0xFFFFFFFFu) << 32);
    left_.store(count);
    while (workers_.size() + 1 < count && StartWorker()) {
    }
    size_t given = 0;
    for (Worker& worker : workers_) {
      if (given + 1 >= count) break;
      if (worker.state.load(std::memory_order_acquire) != kIdle) continue;
      worker.job = job;  // an idle thread reads its slot no more until it is given a job
      worker.state.store(kGiven, std::memory_order_release);
      worker.state.notify_one();
      ++given;
    }
    TakeParts(job);
    for (size_t left; (left = left_.load(std::memory_order_acquire)) != 0;) left_.wait(left);
    return true;
  }

 private:
  struct Job {
    uint64_t number = 0;
    void (*run)(const void*, size_t) = nullptr;
    const void* context = nullptr;
    size_t count = 0;
  };
  static constexpr uint32_t kIdle = 0, kGiven = 1, kWorking = 2;
  struct Worker {
    std::atomic<uint32_t> state{kIdle};
    Job job;
  };

  bool StartWorker() {
    Worker& worker = workers_.emplace_back();
    try {
      std::thread([this, &worker] { Serve(&worker); }).detach();
    } catch (const std::system_error&) {
      workers_.pop_back();
      return false;
    }
    return true;
  }
  void Serve(Worker* worker) {
    for (;;) {
      for (uint32_t state; (state = worker->state.load(std::memory_order_acquire)) != kGiven;)
        worker->state.wait(state);
      const Job job = worker->job;
      worker->state.store(kWorking, std::memory_order_relaxed);
      TakeParts(job);
      worker->state.store(kIdle, std::memory_order_release);
    }
  }
  // Takes the job's parts while it has some left; a thread that comes late, when a later job
  // runs, takes nothing: next_ holds the number of the job beside that of its next part.
  void TakeParts(const Job& job) {
    size_t done = 0;
    uint64_t next = next_.load();
    while (next >> 32 == (job.number & 0xFFFFFFFFu) && (next & 0xFFFFFFFFu) < job.count) {
      if (!next_.compare_exchange_weak(next, next + 1)) continue;
      if (done == 0) claims_.Claim();
      job.run(job.context, static_cast<size_t>(next & 0xFFFFFFFFu));
      ++done;
      next = next_.load();
    }
    if (done != 0 && left_.fetch_sub(done, std::memory_order_acq_rel) == done) left_.notify_all();
  }

  static inline LdifThreadPool* pool_ = nullptr;
  std::mutex busy_;  // held by the caller of the job that runs
  // What follows but next_ and left_ is the caller's, but for what each worker's state gives it.
  std::deque<Worker> workers_;
  uint64_t jobs_ = 0;
  std::atomic<uint64_t> next_{0};
  std::atomic<size_t> left_{0};  // the parts of the job not done yet
  LdifProcessorClaims claims_;   // of the job that runs; reset before its parts are handed out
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
