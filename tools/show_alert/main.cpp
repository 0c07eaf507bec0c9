// Shows one alert panel, so its look can be checked on a machine without macOS.
#include <cstdio>

#include "platform/alert_panel.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TITLE TEXT\n", argv[0]);
    return 2;
  }
  platform::show_alert_panel(argv[1], argv[2]);
  return 0;
}
