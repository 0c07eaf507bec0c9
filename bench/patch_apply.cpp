// Applies a zstd patch as the bootstrap does, for timing beside `zstd -d --patch-from`:
// patch_apply BASE PATCH LEN OUT.
#include <cstdio>
#include <string>

#include "base/mapped_file.h"
#include "base/system.h"
#include "shared/patch/zstd_patch.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: patch_apply BASE PATCH LEN OUT\n");
    return 2;
  }
  auto base_file = shared::sys::open_read(argv[1]);
  auto patch = shared::sys::open_read(argv[2]);
  auto out = shared::sys::open_write(argv[4]);
  if (!base_file || !patch || !out) {
    std::fprintf(stderr, "patch_apply: cannot open the files\n");
    return 1;
  }
  auto base = shared::MappedFile::map(*base_file);
  if (!base) {
    std::fprintf(stderr, "patch_apply: %s\n", base.error().describe().c_str());
    return 1;
  }
  // The mapped file, as the bootstrap passes it: its pages go back as the decoding goes.
  const auto applied = shared::apply_zstd_patch(
      *base, *patch, std::stoull(argv[3]),
      [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        if (auto written = shared::sys::write_all(*out, piece); !written)
          return std::unexpected(written.error().describe());
        return {};
      });
  if (!applied) {
    std::fprintf(stderr, "patch_apply: %s\n", applied.error().c_str());
    return 1;
  }
  return 0;
}
