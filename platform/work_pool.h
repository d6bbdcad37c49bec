// Jobs run on a few threads kept for the whole run of the program, for work
// that mostly waits for the file system (removing files side by side):
// starting a thread for each such job costs more than the job itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

// Jobs posted together and waited for together. Jobs of one group run in
// any order, side by side on the shared threads; a job never posts to the
// group it belongs to, nor waits for any group.
class JobGroup {
 public:
  JobGroup() = default;
  // Waits for the jobs still running.
  ~JobGroup();
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  // Runs `job` on one of the shared threads; on this thread at once when
  // no thread could be started.
  void Post(std::function<void()> job);
  // Returns once every job posted so far has ended.
  void Wait();

 private:
  friend class JobPool;
  // Called by the pool when one of the group's jobs has ended.
  void JobEnded();
  std::mutex lock_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
};
