// The shared threads of JobGroup: started as jobs come, up to kWorkThreads,
// and kept until the program ends (idle, they wait on a condition
// variable). The pool is never destroyed, so that a thread still waiting
// when the program exits never sees its queue taken away.
#include "platform/work_pool.h"

#include <deque>
#include <system_error>
#include <thread>
#include <utility>

class JobPool {
 public:
  static JobPool& Get() {
    static auto* pool = new JobPool;
    return *pool;
  }

  // Takes `work` over; false (and `work` left as it is) when no thread
  // could be started and none runs yet.
  bool Post(JobGroup* group, std::function<void()>& work) {
    std::unique_lock<std::mutex> hold(lock_);
    if (idle_ <= queue_.size() && threads_ < kWorkThreads) {
      try {
        std::thread([this] { Work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) return false;
      }
    }
    queue_.push_back({group, std::move(work)});
    hold.unlock();
    posted_.notify_one();
    return true;
  }

  static void Ended(JobGroup* group) { group->JobEnded(); }

 private:
  static constexpr std::size_t kWorkThreads = 8;
  struct Job {
    JobGroup* group;
    std::function<void()> work;
  };

  void Work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      ++idle_;
      posted_.wait(hold, [this] { return !queue_.empty(); });
      --idle_;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      hold.unlock();
      job.work();
      job.work = nullptr;  // what the job holds goes before its group hears
      Ended(job.group);
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

JobGroup::~JobGroup() {
  Wait();
}

void JobGroup::JobEnded() {
  // Told under the group's lock: Wait cannot return, and the group cannot
  // go, before this notification is done with it.
  const std::lock_guard<std::mutex> hold(lock_);
  if (--running_ == 0) ended_.notify_all();
}

void JobGroup::Post(std::function<void()> job) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    ++running_;
  }
  if (!JobPool::Get().Post(this, job)) {
    job();
    JobEnded();
  }
}

void JobGroup::Wait() {
  std::unique_lock<std::mutex> hold(lock_);
  ended_.wait(hold, [this] { return running_ == 0; });
}
