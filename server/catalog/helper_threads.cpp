/*
 * Runs posted jobs on a fixed number of threads, which share one queue and sleep on a condition
 * variable while it is empty.
 */
#include "server/catalog/helper_threads.h"

namespace update_server {

HelperThreads::HelperThreads(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    threads_.emplace_back([this] { run(); });
}

HelperThreads::~HelperThreads() {
  {
    const std::lock_guard lock(guard_);
    // Set under the lock, although atomic: otherwise a thread could find it false, miss the
    // notification and then sleep on, and the join would never return.
    stopping_ = true;
  }
  posted_.notify_all();
  for (auto& thread : threads_)
    thread.join();
}

void HelperThreads::post(Job job) {
  {
    const std::lock_guard lock(guard_);
    jobs_.push_back(std::move(job));
  }
  posted_.notify_one();
}

void HelperThreads::run() {
  std::unique_lock lock(guard_);
  while (true) {
    posted_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_)
      return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked while the job runs, so that other threads can post and take jobs and the destructor
    // can set the flag this job reads.
    lock.unlock();
    job(stopping_);
    lock.lock();
  }
}

}  // namespace update_server
