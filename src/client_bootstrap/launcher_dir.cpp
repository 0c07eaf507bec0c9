#include "client_bootstrap/launcher_dir.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/fatal.h"
#include "base/log.h"
#include "base/system.h"

namespace client_bootstrap {
namespace {

// Where other users may write, they may put their own file in the launcher's place.
void note_if_writable_by_others(const std::string& dir) {
  const shared::IoResult<mode_t> mode = shared::sys::permissions(dir);
  if (!mode || (*mode & (S_IWGRP | S_IWOTH)) == 0)
    return;
  char octal[8];
  // Masked again so that g++ sees the four digits that permissions() promises.
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(*mode & 07777));
  shared::log::warn("client_bootstrap", "The launcher home " + dir + " (mode " + octal +
                                            ") can be written by users other than its owner");
}

}  // namespace

std::string launcher_dir() {
  std::string home = shared::expect_value(shared::sys::home_directory(), "Unable to find home dir");
  // A relative home is taken from where the bootstrap started; the path must still name the
  // same place once the launcher home is the working directory.
  if (!home.starts_with('/')) {
    home =
        shared::expect_ok(shared::sys::current_directory(), "Unable to find home dir") + "/" + home;
  }
  // Joined as a path: a home given with a trailing slash gets no second one.
  const std::string dir = home + (home.ends_with('/') ? "" : "/") + ".velmorance";
  // Made without a look first, so that a home made a moment ago by another bootstrap started
  // at the same time is no failure: whatever is already there is accepted as it is, and
  // entering it will tell. A new one is the player's alone, whatever the umask.
  shared::IoResult<void> made = shared::sys::make_directory(dir, 0700);
  if (!made && made.error().kind() == shared::ErrorKind::AlreadyExists)
    made = {};
  shared::expect_ok(std::move(made), "Directory creation failed");
  note_if_writable_by_others(dir);
  return dir;
}

}  // namespace client_bootstrap
