/*
 * Keeps a view of the release folder current on a thread of its own and hands it to the checks, or
 * lets them look at the files while the folder cannot be followed. Each read sets up the watches,
 * then reads the folder, then publishes the view under a new generation number, by which a Reader
 * notices it. Going from files to a view waits until no check holds a files lookup; a check that
 * can have neither gets an access whose lookup is null.
 */
#include "server/catalog/folder_watch.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/thread_name.h"

namespace update_server {
namespace {

using namespace std::chrono_literals;

// How often the thread looks again without a notification: at the folder's files where checks
// look at them (for a count made meanwhile, say), at the count where they have a view.
constexpr auto look_again_after = 1s;

void say(const std::string& line) {
  std::fprintf(stderr, "update-server: %s\n", line.c_str());
}

}  // namespace

// The turn must leave the other object, or both destructors would count it down.
FolderAccess::FolderAccess(FolderAccess&& other) noexcept
    : view_(std::move(other.view_)),
      files_(std::move(other.files_)),
      files_turn_(std::exchange(other.files_turn_, nullptr)) {}

FolderAccess::~FolderAccess() {
  if (files_turn_)
    files_turn_->fetch_sub(1);
}

ReleaseLookup* FolderAccess::lookup() {
  if (view_)
    return &*view_;
  if (files_)
    return &*files_;
  return nullptr;
}

FolderWatch::FolderWatch(ReleaseCatalog& catalog, RolloutStates& rollouts)
    : catalog_(catalog), rollouts_(rollouts) {
  auto watcher = platform::FolderWatcher::create();
  if (!watcher) {
    look_at_files("the system gives no notifications of changes: " + watcher.error().describe());
    return;
  }
  watcher_.emplace(std::move(*watcher));
  // The first read runs before the thread exists, so a view or a reason for using the files is
  // there once the constructor returns.
  read_anew();
  thread_ = std::thread([this] { run(); });
}

FolderWatch::~FolderWatch() {
  // Set before the wake, so that the woken thread sees it and does not wait again.
  stopping_ = true;
  if (thread_.joinable()) {
    watcher_->wake();
    thread_.join();
  }
}

std::optional<std::string> FolderWatch::files_because() const {
  const std::lock_guard lock(latest_guard_);
  return files_because_;
}

std::shared_ptr<const FolderView> FolderWatch::latest() const {
  const std::lock_guard lock(latest_guard_);
  return latest_;
}

void FolderWatch::run() {
  shared::set_thread_name("folder watch");
  bool read_now = false;
  while (!stopping_) {
    if (!read_now) {
      const auto changes = watcher_->wait(look_again_after);
      if (!changes) {
        look_at_files("waiting for notifications of changes failed: " + changes.error().describe());
        return;
      }
      // Without a view even a plain timeout leads to a read, which is how the watch gets back from
      // the files; with one, a timeout only compares the counts.
      read_now = changes->changed || !current_ || current_->behind();
    }
    if (stopping_)
      return;
    if (read_now)
      read_anew();
    // A command that changed the folder while it was read.
    read_now = current_ && current_->behind();
  }
}

void FolderWatch::read_anew() {
  if (auto why = follow()) {
    look_at_files(std::move(*why));
    return;
  }
  const bool from_files = !current_;
  if (from_files) {
    // The flag goes up before the turns are counted, while access() takes its turn before it looks
    // at the flag. So either the check sees the switch and backs off, or this loop sees its turn
    // and waits for it.
    switching_ = true;
    while (looking_at_files_ != 0)
      std::this_thread::yield();
  }
  publish(std::make_shared<const FolderView>(read_folder_view(catalog_, count_, stopping_)));
  // Lowered only after the view is out: a check that finds the flag down then also finds a new
  // generation.
  switching_ = false;
  // Not at the start, where the server says it in its own words.
  if (from_files && thread_.joinable())
    say("checks are answered from the folder as last read; it is read anew at each change");
}

std::optional<std::string> FolderWatch::follow() {
  const std::string& root = catalog_.folder().root();
  // Everything watched anew before it is read: a change after this is told, one before it read.
  watcher_->forget_all();
  if (auto why = platform::unwatched_because(root))
    return *why;
  if (auto watched = watcher_->watch(root); !watched)
    return "the folder cannot be watched: " + watched.error().describe();
  if (auto why = watch_platforms())
    return why;
  if (!count_ || !count_->is_in(root)) {
    auto mapped = ChangeCount::map(root);
    if (!mapped)
      return mapped.error();
    if (!*mapped) {
      count_.reset();
      return "the folder has no change count (" + std::string(change_count_name) +
             ") yet; the first publish, prune or rollout command makes it";
    }
    count_ = std::make_shared<const ChangeCount>(std::move(**mapped));
  }
  return std::nullopt;
}

std::optional<std::string> FolderWatch::watch_platforms() {
  const std::string& root = catalog_.folder().root();
  const auto entries = list_folder(root, GoneEntry::LeftOut);
  if (!entries)
    return entries.error();
  for (const FolderEntry& entry : *entries) {
    if (!is_platform_folder(catalog_.folder(), entry))
      continue;
    std::error_code error;
    // The watch goes on the folder a link leads to. A platform without "previous" or "patches" is
    // accepted below.
    const std::string platform = std::filesystem::canonical(root + "/" + entry.name, error);
    // Gone since the listing: its going is told.
    if (error)
      continue;
    for (const char* below : {"", "/previous", "/patches"}) {
      auto watched = watcher_->watch(platform + below);
      if (!watched && watched.error().os_code() != ENOENT && watched.error().os_code() != ENOTDIR)
        return "the folder " + platform + below +
               " cannot be watched: " + watched.error().describe();
    }
  }
  return std::nullopt;
}

void FolderWatch::publish(std::shared_ptr<const FolderView> view) {
  current_ = view;
  const std::lock_guard lock(latest_guard_);
  latest_ = std::move(view);
  if (latest_)
    files_because_.reset();
  // Raised under the lock, so a Reader holding it gets a view and a number that belong together.
  generation_.fetch_add(1, std::memory_order_release);
}

void FolderWatch::look_at_files(std::string why) {
  {
    const std::lock_guard lock(latest_guard_);
    // The same reason again, as at each second's retry, is neither said nor published twice.
    if (!latest_ && files_because_ == why)
      return;
    files_because_ = why;
  }
  // Not at the start, where the server says it in its own words.
  if (thread_.joinable())
    say("checks look at the release files each time from now on: " + why);
  publish(nullptr);
}

void FolderWatch::ask_for_read(std::uint64_t count) {
  // Only the first check to ask for a given count wakes the thread: three that see count 5 cause
  // one wake, and a later one that sees 6 causes another.
  if (read_asked_for_.exchange(count) != count)
    watcher_->wake();
}

void FolderWatch::Reader::take_latest() {
  // While nothing new is published, a check gets by without the lock.
  if (watch_.generation_.load(std::memory_order_acquire) == generation_)
    return;
  const std::lock_guard lock(watch_.latest_guard_);
  held_ = watch_.latest_;
  generation_ = watch_.generation_.load(std::memory_order_relaxed);
}

FolderAccess FolderWatch::Reader::access() {
  FolderAccess access;
  for (;;) {
    take_latest();
    if (held_) {
      // A view known to be behind is not used: the check asks for a read and leaves with an empty
      // access.
      if (held_->behind())
        watch_.ask_for_read(held_->count->now());
      else
        access.view_.emplace(*held_);
      return access;
    }
    watch_.looking_at_files_.fetch_add(1);
    if (watch_.switching_) {
      watch_.looking_at_files_.fetch_sub(1);
      return access;
    }
    // A view that came meanwhile is newer than the files were then.
    if (watch_.generation_.load() != generation_) {
      watch_.looking_at_files_.fetch_sub(1);
      continue;
    }
    // From here the access owns the turn, and a switch to a view waits until it is destroyed.
    access.files_turn_ = &watch_.looking_at_files_;
    access.files_.emplace(watch_.catalog_, &watch_.rollouts_);
    return access;
  }
}

}  // namespace update_server
