#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace update_server {

/// A few threads of their own for work that takes long, such as reading a large file: the jobs
/// given to them are begun in the order given, each on the first thread free. A job is told
/// when the threads are to stop, and ends early then; the jobs not yet begun are dropped.
class HelperThreads {
 public:
  using Job = std::function<void(const std::atomic<bool>& stopping)>;

  explicit HelperThreads(std::size_t count);
  /// Tells the running jobs to stop and waits for them.
  ~HelperThreads();
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  void post(Job job);

 private:
  void run();

  std::atomic<bool> stopping_ = false;
  std::mutex guard_;  // over jobs_
  std::condition_variable posted_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;  // last: they start once the rest is there
};

}  // namespace update_server
