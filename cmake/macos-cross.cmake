# Builds for x86-64 macOS on Linux: Zig's clang against an SDK laid out by scripts/macos-sysroot
# in MACOS_SYSROOT_DIR, the static libraries of scripts/macos-cross-deps in MACOS_DEPS_DIR, and
# Debian's ld64.lld-19 as the linker (scripts/macos-build sets all three up).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
foreach(setting MACOS_SYSROOT_DIR MACOS_DEPS_DIR MACOS_SDK_VERSION)
  if(NOT ${setting})
    message(FATAL_ERROR "${setting} is not set (scripts/macos-build)")
  endif()
endforeach()
# try_compile passes these on to the projects it configures.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MACOS_SYSROOT_DIR MACOS_DEPS_DIR MACOS_SDK_VERSION)

set(CMAKE_OSX_SYSROOT ${MACOS_SYSROOT_DIR}/root)
set(CMAKE_C_COMPILER ${MACOS_SYSROOT_DIR}/bin/cc)
set(CMAKE_CXX_COMPILER ${MACOS_SYSROOT_DIR}/bin/cc)
set(CMAKE_OBJCXX_COMPILER ${MACOS_SYSROOT_DIR}/bin/cc)
set(CMAKE_AR /usr/bin/llvm-ar-19)
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-19)
set(CMAKE_INSTALL_NAME_TOOL /usr/bin/llvm-install-name-tool-19)
# The compiler cannot link on its own; its checks build static libraries instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Headers and libraries come from the SDK and the static libraries only, never from Linux.
set(CMAKE_FIND_ROOT_PATH ${MACOS_SYSROOT_DIR}/root ${MACOS_DEPS_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR /)

# The link as Apple's clang asks for it: libc++ and libSystem after the program's own libraries,
# dead code dropped, undefined symbols an error.
set(link "/usr/bin/ld64.lld-19 -arch x86_64")
string(APPEND link " -platform_version macos ${CMAKE_OSX_DEPLOYMENT_TARGET} ${MACOS_SDK_VERSION}")
string(APPEND link " -syslibroot ${MACOS_SYSROOT_DIR}/root -dead_strip -undefined error")
set(CMAKE_CXX_LINK_EXECUTABLE "${link} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -lc++ -lSystem")
