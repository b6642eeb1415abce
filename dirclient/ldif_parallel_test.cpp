#include "dirclient/ldif_parallel.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Many jobs in a row, of more parts than threads and of fewer: every part of every job runs once,
// even where a thread woken for one job comes late, when the next runs.
TEST(LdifParallelTest, EveryPartOfEveryJobRunsOnce) {
  for (size_t job = 0; job < 2000; ++job) {
    const size_t parts = 1 + job % 37;
    std::vector<std::atomic<int>> runs(parts);
    RunParallel(parts, [&](size_t part) { runs[part].fetch_add(1); });
    for (size_t part = 0; part < parts; ++part) ASSERT_EQ(runs[part].load(), 1) << job;
  }
}

// A part that runs parts of its own, while the pool is busy with its job, and a child process
// after fork, where the pool's threads are gone: both finish.
TEST(LdifParallelTest, NestedJobsAndForkedChildrenFinish) {
  std::atomic<int> inner{0};
  RunParallel(4, [&](size_t) { RunParallel(3, [&](size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 12);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a child that hangs is killed, and fails the test
    std::atomic<int> runs{0};
    RunParallel(6, [&](size_t) { runs.fetch_add(1); });
    _exit(runs.load() == 6 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A thread that finds its processor held by another thread of the job moves to a free one, and may
// then run anywhere the process may, as before.
TEST(LdifParallelTest, AThreadOnAHeldProcessorMovesToAFreeOne) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor";
  const int held = sched_getcpu();
  LdifProcessorClaims claims;
  claims.Reset(allowed);
  // Both threads start on the same processor; the one that claims it first keeps it.
  const auto onHeld = [&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(held, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  };
  int moved = -1;
  cpu_set_t after;
  CPU_ZERO(&after);
  std::thread([&] {
    if (onHeld()) claims.Claim();
  }).join();
  std::thread([&] {
    if (!onHeld()) return;
    claims.Claim();
    moved = sched_getcpu();
    sched_getaffinity(0, sizeof after, &after);
  }).join();
  EXPECT_NE(moved, held);
  EXPECT_GE(moved, 0);
  EXPECT_TRUE(CPU_EQUAL(&after, &allowed));
}

}  // namespace
