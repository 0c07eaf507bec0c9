# The macOS panels' sources built against GNUstep's AppKit, so that they are compiled, and can be
# looked at, on Linux (tools/show_alert, tools/show_progress).
# gnustep_program(TARGET): builds TARGET, all of its sources as Objective-C++, against GNUstep.
if(APPLE)
  message(FATAL_ERROR "BOOTSTRAP_GNUSTEP_ALERT_CHECK is for Linux; macOS builds the panels itself")
endif()

find_program(GNUSTEP_CONFIG gnustep-config REQUIRED)
# GNUstep's headers need an Objective-C compiler; g++ without gobjc++ is none.
if(NOT CMAKE_OBJCXX_COMPILER)
  find_program(GNUSTEP_OBJCXX_COMPILER clang++ REQUIRED)
  set(CMAKE_OBJCXX_COMPILER ${GNUSTEP_OBJCXX_COMPILER})
endif()
enable_language(OBJCXX)

execute_process(COMMAND ${GNUSTEP_CONFIG} --objc-flags OUTPUT_VARIABLE gnustep_flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${GNUSTEP_CONFIG} --gui-libs OUTPUT_VARIABLE gnustep_libs
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(gnustep_flags UNIX_COMMAND "${gnustep_flags}")
separate_arguments(gnustep_libs UNIX_COMMAND "${gnustep_libs}")
# The build writes its own dependency files and chooses its own optimisation and debug flags.
list(REMOVE_ITEM gnustep_flags -MMD -MP -I. -g -O2)

# Debian's GNUstep uses GCC's Objective-C runtime, whose headers live with GCC. They are searched
# last, so that clang's own copies of the compiler headers beside them still win.
execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE gcc_include_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS ${gcc_include_dir}/objc/objc.h)
  message(FATAL_ERROR "objc/objc.h not found in ${gcc_include_dir}")
endif()

function(gnustep_program target)
  # One compiler for the whole program, so that the sanitizer runtimes agree.
  get_target_property(sources ${target} SOURCES)
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE OBJCXX)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -fobjc-runtime=gcc ${gnustep_flags}
                         "SHELL:-idirafter ${gcc_include_dir}")
  target_link_libraries(${target} PRIVATE ${gnustep_libs})
  # Debian's GNUstep (0.29) knows the critical alert style only by its name before macOS 10.12.
  target_compile_definitions(${target} PRIVATE NSAlertStyleCritical=NSCriticalAlertStyle)
endfunction()
