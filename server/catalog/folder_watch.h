#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/folder_watcher.h"
#include "server/catalog/files_lookup.h"
#include "server/catalog/folder_view.h"
#include "server/catalog/view_lookup.h"

namespace update_server {

class FolderWatch;

/// How one check looks at the folder, for as long as it lives: in the current view, in the
/// files themselves, or not yet.
class FolderAccess {
 public:
  FolderAccess() = default;
  FolderAccess(FolderAccess&& other) noexcept;
  FolderAccess& operator=(FolderAccess&&) = delete;
  ~FolderAccess();

  /// Null: the view is behind a change that a command made, and is being read anew; the check
  /// is to be asked again shortly.
  ReleaseLookup* lookup();

 private:
  friend class FolderWatch;
  std::optional<ViewLookup> view_;
  std::optional<FilesLookup> files_;
  // The checks that look at the files, of which this is one while it lives.
  std::atomic<int>* files_turn_ = nullptr;
};

/// The server's view of the release folder, kept current by a thread of its own: read anew,
/// whole, on every notification of a change to the folder, and whenever a check finds the
/// folder's change count past the view's. Such a check waits for the new view, so a check that
/// starts after a publish, prune or rollout command has ended is answered from what it did;
/// and since views are read one after another, no check sees an older one than a check before
/// it. A release put in place by hand is seen once its notification has been taken in.
/// Where the folder cannot be followed (on a network file system, where the system cannot
/// watch it, or before the folder has a change count), each check looks at the files it needs,
/// as a server without a view does.
class FolderWatch {
 public:
  /// Follows the catalog's folder, whose rollout states the checks that look at the files
  /// read from rollouts. The first view, where there is one, is read before it returns.
  FolderWatch(ReleaseCatalog& catalog, RolloutStates& rollouts);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  /// Why the checks look at the files themselves, where they do; nothing while they are
  /// answered from a view.
  std::optional<std::string> files_because() const;
  /// The latest view; null while the checks look at the files.
  std::shared_ptr<const FolderView> latest() const;

  /// One serving thread's way to the views: it keeps the latest it took, and takes another
  /// only when a newer one is there. Used by that thread alone.
  class Reader {
   public:
    explicit Reader(FolderWatch& watch) : watch_(watch) {}
    /// How the next check looks at the folder; the access lives no longer than the next call.
    FolderAccess access();

   private:
    void take_latest();

    FolderWatch& watch_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<const FolderView> held_;
  };

 private:
  void run();
  /// Reads the folder anew, or says why checks look at its files.
  void read_anew();
  /// Follows the folder afresh and maps its count: the reason when it cannot.
  std::optional<std::string> follow();
  std::optional<std::string> watch_platforms();
  void publish(std::shared_ptr<const FolderView> view);
  void look_at_files(std::string why);
  /// Wakes the thread to read the folder, once for each change count a check found.
  void ask_for_read(std::uint64_t count);

  ReleaseCatalog& catalog_;
  RolloutStates& rollouts_;
  std::optional<platform::FolderWatcher> watcher_;
  // The thread's own, whatever the checks hold.
  std::shared_ptr<const ChangeCount> count_;
  std::shared_ptr<const FolderView> current_;

  mutable std::mutex latest_guard_;           // over latest_ and files_because_
  std::shared_ptr<const FolderView> latest_;  // null: the checks look at the files
  std::optional<std::string> files_because_;
  std::atomic<std::uint64_t> generation_ = 0;  // raised with each latest_

  // The way from files to a view: while the first view is read, no check looks at the files,
  // so that none sees a newer state of them than that view.
  std::atomic<bool> switching_ = false;
  std::atomic<int> looking_at_files_ = 0;

  std::atomic<std::uint64_t> read_asked_for_ = UINT64_MAX;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace update_server
