// Any relative path asked of the release folder, as the server asks it for a file's URL:
// what is opened is always a regular file inside the folder, though links inside it lead out.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "fuzz_check.h"
#include "server/catalog/release_catalog.h"
#include "server/folder/release_folder.h"
#include "temporary_folder.h"

namespace {

using namespace update_server;

// The release folder, with links that lead out of it beside those that stay in, and the
// files it holds, by device and inode.
struct Folder {
  fuzz_support::TemporaryFolder base;
  std::string root = base.with_file("releases/linux/launcher", "launcher") + "/releases";
  std::set<std::pair<dev_t, ino_t>> inside;

  Folder() {
    base.with_file("releases/linux/previous/0123", "old launcher");
    base.with_file("outside/secret", "secret");
    namespace fs = std::filesystem;
    fs::create_symlink("../../outside/secret", root + "/linux/out");
    fs::create_symlink("../outside", root + "/away");
    fs::create_symlink("launcher", root + "/linux/in");
    fs::create_symlink("/", root + "/linux/top");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      struct stat status {};
      if (!entry.is_symlink() && ::stat(entry.path().c_str(), &status) == 0)
        inside.emplace(status.st_dev, status.st_ino);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  static const ReleaseFolder releases = [] {
    auto opened = ReleaseFolder::open(folder.root);
    if (!opened)
      std::abort();
    return std::move(*opened);
  }();
  static ReleaseCatalog catalog(releases);
  const std::string path(reinterpret_cast<const char*>(data), size);
  auto file = releases.open_file(path);
  if (!file) {
    FUZZ_CHECK(!file.error().text.empty() && file.error().text.find('\n') == std::string::npos);
  } else {
    struct stat status {};
    FUZZ_CHECK(::fstat(file->get(), &status) == 0 && S_ISREG(status.st_mode));
    FUZZ_CHECK(folder.inside.contains({status.st_dev, status.st_ino}));
  }
  // The catalog opens what the folder opens, and describes it by its size.
  auto opened = catalog.open_release(path);
  FUZZ_CHECK(opened.has_value() == file.has_value());
  if (opened) {
    struct stat status {};
    FUZZ_CHECK(::fstat(opened->file.get(), &status) == 0);
    FUZZ_CHECK(opened->release.len == static_cast<std::uint64_t>(status.st_size));
  }
  return 0;
}
