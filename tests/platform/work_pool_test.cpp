// The shared threads of JobGroup: jobs run side by side, and a group waits
// for its own jobs only.
#include "platform/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(JobGroupTest, JobsRunSideBySideAndWaitReturnsWhenAllEnded) {
  // Each job waits until all four have started: they can end only when
  // they run at the same time.
  constexpr int kJobs = 4;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> ended{0};
  std::atomic<int> timedOut{0};
  JobGroup group;
  for (int i = 0; i < kJobs; i++) {
    group.Post([&] {
      std::unique_lock<std::mutex> hold(m);
      ++started;
      cv.notify_all();
      if (!cv.wait_for(hold, 10s, [&] { return started == kJobs; })) ++timedOut;
      ++ended;
    });
  }
  group.Wait();
  EXPECT_EQ(ended, kJobs);
  EXPECT_EQ(timedOut, 0);
}

TEST(JobGroupTest, AGroupWaitsForItsOwnJobsOnly) {
  std::atomic<bool> release{false};
  std::atomic<bool> slowEnded{false};
  JobGroup slow;
  slow.Post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    slowEnded = true;
  });
  {
    JobGroup quick;
    std::atomic<int> count{0};
    for (int i = 0; i < 50; i++) quick.Post([&count] { ++count; });
    quick.Wait();
    EXPECT_EQ(count, 50);
  }  // goes while the other group's job still runs
  EXPECT_FALSE(slowEnded);
  release = true;
  slow.Wait();
  EXPECT_TRUE(slowEnded);
}

TEST(JobGroupTest, TheGroupWaitsForItsJobsWhenItGoes) {
  std::atomic<int> ended{0};
  {
    JobGroup group;
    for (int i = 0; i < 20; i++)
      group.Post([&ended] {
        std::this_thread::sleep_for(2ms);
        ++ended;
      });
  }
  EXPECT_EQ(ended, 20);
}

}  // namespace
