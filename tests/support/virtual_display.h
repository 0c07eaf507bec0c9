#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace test_support {

/// A virtual X server (Xvfb) on a free display, reached only through its local socket.
class VirtualDisplay {
 public:
  /// Starts it and waits until it takes clients. Throws when it does not get there.
  VirtualDisplay();
  /// Stops it and waits for its end.
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  /// The value of DISPLAY for its clients, ":<number>".
  const std::string& name() const { return name_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace test_support
