#include "client_bootstrap/launcher_dir.h"

#include "shared/fatal.h"
#include "shared/system.h"

namespace client_bootstrap {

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
  // Whatever is already there is accepted as it is; entering it will tell.
  if (!shared::sys::exists(dir)) {
    shared::expect_ok(shared::sys::make_directory(dir), "Directory creation failed");
  }
  return dir;
}

}  // namespace client_bootstrap
