# Picks the platform layer's sources (PLATFORM_SOURCES) and system libraries
# (PLATFORM_LIBRARIES), and on macOS the way the third-party libraries are linked.

if(APPLE)
  set(default_message_box appkit)
else()
  set(default_message_box command)
endif()
set(BOOTSTRAP_MESSAGE_BOX ${default_message_box} CACHE STRING
    "Message box and progress window: appkit (AppKit panels, macOS only) or command (zenity or kdialog)")
set_property(CACHE BOOTSTRAP_MESSAGE_BOX PROPERTY STRINGS appkit command)

if(BOOTSTRAP_MESSAGE_BOX STREQUAL "appkit")
  if(NOT APPLE)
    message(FATAL_ERROR "BOOTSTRAP_MESSAGE_BOX=appkit needs macOS; use command")
  endif()
  enable_language(OBJCXX)
  set(PLATFORM_SOURCES
      src/platform/alert_panel.mm
      src/platform/message_box_macos.mm
      src/platform/progress_panel.mm
      src/platform/progress_window_macos.mm
      src/platform/user_notification_alert_macos.cpp
      src/platform/window_server_macos.mm)
  set(PLATFORM_LIBRARIES "-framework AppKit" "-framework CoreFoundation"
      "-framework CoreGraphics" "-framework Foundation" objc)
elseif(BOOTSTRAP_MESSAGE_BOX STREQUAL "command")
  # Runs zenity or kdialog, or the fake dialog program of the end-to-end tests; the progress
  # window is zenity's.
  set(PLATFORM_SOURCES src/platform/message_box_command.cpp
      src/platform/progress_window_command.cpp)
  set(PLATFORM_LIBRARIES)
else()
  message(FATAL_ERROR "BOOTSTRAP_MESSAGE_BOX must be appkit or command, not "
                      "'${BOOTSTRAP_MESSAGE_BOX}'")
endif()

if(APPLE)
  list(APPEND PLATFORM_SOURCES
       src/platform/executable_path_macos.cpp
       src/platform/file_clone_macos.cpp
       src/platform/file_send_macos.cpp
       src/platform/file_times_macos.cpp
       src/platform/folder_watcher_macos.cpp
       src/platform/poller_macos.cpp
       src/platform/processors_macos.cpp
       src/platform/system_log_macos.cpp
       src/platform/system_proxies_macos.cpp)
  list(APPEND PLATFORM_LIBRARIES "-framework CFNetwork" "-framework CoreFoundation")
  # The shipped binary may need only what every Mac has: the SDK's libcurl and zlib are part of
  # the system, while libcrypto, utf8proc, double-conversion and libzstd go into the binary itself.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(CURL_NO_CURL_CMAKE TRUE)
  # Found here first, so the general lookup after this file keeps the static libraries.
  find_library(UTF8PROC_LIBRARY NAMES libutf8proc.a REQUIRED)
  find_library(DOUBLE_CONVERSION_LIBRARY NAMES libdouble-conversion.a REQUIRED)
  find_library(ZSTD_LIBRARY NAMES libzstd.a REQUIRED)
else()
  list(APPEND PLATFORM_SOURCES
       src/platform/executable_path_linux.cpp
       src/platform/file_clone_linux.cpp
       src/platform/file_send_linux.cpp
       src/platform/file_times_linux.cpp
       src/platform/folder_watcher_linux.cpp
       src/platform/poller_linux.cpp
       src/platform/processors_linux.cpp
       src/platform/system_log_linux.cpp
       src/platform/system_proxies_linux.cpp)
endif()
