# Shared by the cross toolchains: Zig 0.11.0's clang, with the target that
# the including file sets in QUILLMARSH_ZIG_TARGET. Zig carries the target's
# C library headers and stubs (glibc of a chosen version, macOS's libSystem)
# and its own libc++, which it links statically.
#
# scripts/install-deps --cross puts Zig in .deps/ of this checkout;
# QUILLMARSH_ZIG (environment or cache) names another one.
if(DEFINED ENV{QUILLMARSH_ZIG} AND NOT QUILLMARSH_ZIG)
  set(QUILLMARSH_ZIG "$ENV{QUILLMARSH_ZIG}")
endif()
if(NOT QUILLMARSH_ZIG)
  get_filename_component(QUILLMARSH_ZIG "${CMAKE_CURRENT_LIST_DIR}/../../.deps/zig-0.11.0/zig" ABSOLUTE)
endif()
if(NOT EXISTS "${QUILLMARSH_ZIG}")
  message(FATAL_ERROR "No Zig at ${QUILLMARSH_ZIG}: run scripts/install-deps --cross, or set QUILLMARSH_ZIG")
endif()
# Passed on to the configure checks' own projects.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMARSH_ZIG QUILLMARSH_ZIG_TARGET)

set(CMAKE_C_COMPILER "${QUILLMARSH_ZIG}" cc -target ${QUILLMARSH_ZIG_TARGET})
set(CMAKE_CXX_COMPILER "${QUILLMARSH_ZIG}" c++ -target ${QUILLMARSH_ZIG_TARGET})
# One optimisation mode for every compile and link, the configure checks' too:
# Zig builds its libc++ for the target once per mode, which is most of the
# cost of a cross build from a fresh cache.
set(CMAKE_C_FLAGS_INIT "-O2")
set(CMAKE_CXX_FLAGS_INIT "-O2")
# Releases carry no symbols. The configure checks link the same way, so
# that Zig's compiler_rt for the target serves them and the build alike;
# but without libc++, which they do not use: each link that takes it
# costs Zig a look through all of libc++'s sources for its cached copy
# (a fifth of a second, ten times a check's link without it).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
set(CMAKE_REQUIRED_LINK_OPTIONS -nostdlib++)
# The configure checks link (Zig's headers declare every glibc function;
# only the link tells which the chosen version has) with the flags of a
# release build, not debug ones; CMake's own probes of the compiler, which
# link without those flags (another libc++ to Zig), are skipped: the
# compiler is known, Zig 0.11.0's clang 16.
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_ID_RUN TRUE)
  set(CMAKE_${lang}_COMPILER_ID Clang)
  set(CMAKE_${lang}_COMPILER_VERSION 16.0.6)
  set(CMAKE_${lang}_COMPILER_FRONTEND_VARIANT GNU)
  set(CMAKE_${lang}_STANDARD_COMPUTED_DEFAULT 17)
  set(CMAKE_${lang}_COMPILER_FORCED TRUE)
endforeach()
set(CMAKE_SIZEOF_VOID_P 8)
# The archiver and ranlib Zig carries, through small wrappers CMake can run.
foreach(tool ar ranlib)
  set(_script "${CMAKE_BINARY_DIR}/zig-wrappers/zig-${tool}")
  set(_text "#!/bin/sh\nexec \"${QUILLMARSH_ZIG}\" ${tool} \"$@\"\n")
  if(EXISTS "${_script}")
    file(READ "${_script}" _old)
  else()
    set(_old "")
  endif()
  if(NOT _old STREQUAL _text)
    file(WRITE "${_script}" "${_text}")
    file(CHMOD "${_script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
set(CMAKE_AR "${CMAKE_BINARY_DIR}/zig-wrappers/zig-ar" CACHE FILEPATH "Archiver" FORCE)
set(CMAKE_RANLIB "${CMAKE_BINARY_DIR}/zig-wrappers/zig-ranlib" CACHE FILEPATH "Ranlib" FORCE)

# Nothing of this machine's own headers or libraries is looked for: the
# few declarations the build needs from it (libcurl's, and OpenSSL's for
# Linux) are copied into the build on their own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(QUILLMARSH_CROSS_HEADERS ON)
# Zig's clang spends about a second and a half of each source file on
# libc++'s headers alone, most of a build: the core is compiled as one unit.
set(QUILLMARSH_UNITY_CORE ON)
# glibc before 2.33 keeps stat and its kin out of libc.so; Zig's copy of
# them sets an errno of its own, so the core brings its own
# (src/base/glibc_stat.cpp), with the stat layout of the target.
if(QUILLMARSH_ZIG_TARGET MATCHES "-linux-gnu\\.2\\.([0-9]|[12][0-9]|3[0-2])$")
  if(QUILLMARSH_ZIG_TARGET MATCHES "^x86_64-")
    set(QUILLMARSH_GLIBC_STAT_VER 1)
  else()
    set(QUILLMARSH_GLIBC_STAT_VER 0)
  endif()
endif()
