# The core library: the check cycle, the download, the replace and the
# restart, with the platform seam. Linked by the program and by the tests.
include(cmake/platform.cmake)

# Only the headers of libcurl (and of libcrypto, where the digest comes from
# it) are compiled against: both are loaded when an update is due, so a
# process that never updates never maps them. A cross build takes copies of
# just those headers, so that nothing else of this machine's reaches it.
if(QUILLMARSH_CROSS_HEADERS)
  include(cmake/cross_headers.cmake)
else()
  find_package(CURL REQUIRED)
  # nlohmann-json, header-only, reads a release channel's manifest.
  find_path(QUILLMARSH_JSON_INCLUDE_DIR nlohmann/json.hpp)
  if(NOT QUILLMARSH_JSON_INCLUDE_DIR)
    message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev (Homebrew: nlohmann-json)")
  endif()
  set(QUILLMARSH_DEP_INCLUDE_DIRS ${CURL_INCLUDE_DIRS} ${QUILLMARSH_JSON_INCLUDE_DIR})
  if(QUILLMARSH_SHA256 STREQUAL "openssl" OR QUILLMARSH_SIGNATURE STREQUAL "openssl")
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
    list(APPEND QUILLMARSH_DEP_INCLUDE_DIRS ${OPENSSL_INCLUDE_DIR})
  endif()
  if(QUILLMARSH_PATCH STREQUAL "zstd")
    find_path(QUILLMARSH_ZSTD_INCLUDE_DIR zstd.h)
    if(NOT QUILLMARSH_ZSTD_INCLUDE_DIR)
      message(FATAL_ERROR "zstd.h not found: install libzstd-dev")
    endif()
    list(APPEND QUILLMARSH_DEP_INCLUDE_DIRS ${QUILLMARSH_ZSTD_INCLUDE_DIR})
  endif()
  # bsdiff's patches are decoded with libbz2, every system's.
  find_path(QUILLMARSH_BZ2_INCLUDE_DIR bzlib.h)
  if(NOT QUILLMARSH_BZ2_INCLUDE_DIR)
    message(FATAL_ERROR "bzlib.h not found: install libbz2-dev")
  endif()
  list(APPEND QUILLMARSH_DEP_INCLUDE_DIRS ${QUILLMARSH_BZ2_INCLUDE_DIR})
endif()

# The libraries as the dynamic loader finds them when an update is due, each
# the first of its list that loads: on macOS the system's libcurl; on Linux
# the sonames, with OpenSSL 3 before 1.1 (the same EVP calls), so that one
# build updates on old systems and new.
if(APPLE)
  set(_curl_default "/usr/lib/libcurl.4.dylib")
  set(_crypto_default "")
  set(_zstd_default "")
  set(_bz2_default "/usr/lib/libbz2.1.0.dylib")
  set(_security_default "/System/Library/Frameworks/Security.framework/Security")
  set(_corefoundation_default "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation")
else()
  set(_security_default "")
  set(_corefoundation_default "")
  set(_curl_default "libcurl.so.4")
  set(_crypto_default "libcrypto.so.3;libcrypto.so.1.1")
  set(_zstd_default "libzstd.so.1")
  set(_bz2_default "libbz2.so.1.0;libbz2.so.1")
endif()
set(QUILLMARSH_CURL_LIBRARIES "${_curl_default}" CACHE STRING "libcurl as the dynamic loader finds it (a list)")
set(QUILLMARSH_CRYPTO_LIBRARIES "${_crypto_default}" CACHE STRING
    "OpenSSL libcrypto as the dynamic loader finds it (a list; unused with CommonCrypto)")
set(QUILLMARSH_ZSTD_LIBRARIES "${_zstd_default}" CACHE STRING
    "libzstd as the dynamic loader finds it (a list; unused without patches)")
set(QUILLMARSH_BZ2_LIBRARIES "${_bz2_default}" CACHE STRING
    "libbz2 as the dynamic loader finds it (a list), for bsdiff's patches")
set(QUILLMARSH_SECURITY_LIBRARIES "${_security_default}" CACHE STRING
    "Security.framework as the dynamic loader finds it (a list; macOS only)")
set(QUILLMARSH_COREFOUNDATION_LIBRARIES "${_corefoundation_default}" CACHE STRING
    "CoreFoundation.framework as the dynamic loader finds it (a list; macOS only)")
foreach(lib CURL CRYPTO ZSTD BZ2 SECURITY COREFOUNDATION)
  set(QUILLMARSH_${lib}_LIBRARIES_C "")
  foreach(name IN LISTS QUILLMARSH_${lib}_LIBRARIES)
    string(APPEND QUILLMARSH_${lib}_LIBRARIES_C "\"${name}\", ")
  endforeach()
  string(APPEND QUILLMARSH_${lib}_LIBRARIES_C "nullptr")
endforeach()

configure_file(cmake/platform_config.hpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/core/config/platform_config.hpp @ONLY)
configure_file(cmake/library_config.hpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/core/config/library_config.hpp @ONLY)

add_library(quillmarsh_core STATIC
  src/base/clock.cpp
  src/base/durable.cpp
  src/base/env_posix.cpp
  src/base/error.cpp
  src/base/libs.cpp
  src/base/mapped_file.cpp
  src/base/platform_posix.cpp
  src/base/tree/platform_tree_common.cpp
  src/base/tree/platform_tree_${QUILLMARSH_TREE_BACKEND}.cpp
  src/base/text.cpp
  src/updater/trust/base64.cpp
  src/updater/trust/log/checkpoint.cpp
  src/updater/trust/manifest.cpp
  src/updater/trust/rollout.cpp
  src/updater/trust/semver.cpp
  src/updater/trust/sha256.cpp
  src/updater/trust/sha256_${QUILLMARSH_SHA256}.cpp
  src/updater/trust/signature.cpp
  src/updater/trust/signature_${QUILLMARSH_SIGNATURE}.cpp
  src/updater/trust/state.cpp
  src/updater/trust/log/tlog.cpp
  src/updater/trust/log/note.cpp
  src/updater/trust/tree_entry.cpp
  src/updater/net/fetch.cpp
  src/updater/net/url.cpp
  src/updater/net/health_report.cpp
  src/updater/net/mirrors.cpp
  src/updater/net/request_headers.cpp
  src/updater/install/exec_release.cpp
  src/updater/install/program.cpp
  src/updater/install/replace.cpp
  src/updater/install/replaceable.cpp
  src/updater/install/restart.cpp
  src/updater/install/restart_exec.cpp
  src/updater/install/staged_guard.cpp
  src/updater/install/supervisor.cpp
  src/updater/install/tree_stage.cpp
  src/updater/transfer/download.cpp
  src/updater/transfer/intake.cpp
  src/updater/transfer/release_download.cpp
  src/updater/transfer/transfer.cpp
  src/updater/transfer/patch.cpp
  src/updater/transfer/patch_${QUILLMARSH_PATCH}.cpp
  src/updater/transfer/patch_bsdiff.cpp
  src/updater/transfer/sink.cpp
  src/updater/transfer/tree_download.cpp
  src/updater/channel/admission.cpp
  src/updater/channel/channel_core.cpp
  src/updater/channel/channel_settings.cpp
  src/updater/channel/log_check.cpp
  src/updater/channel/offer.cpp
  src/updater/cycle/cycle.cpp
  src/updater/cycle/probation_exec.cpp
  src/updater/cycle/follow_channel.cpp
  src/updater/cycle/follow_pinned.cpp
  src/updater/cycle/settings_check.cpp
  src/updater/cycle/take_release.cpp
  src/updater/cycle/tree_attempt.cpp
  src/updater/cycle/updater.cpp
)
# Its public face is include/quillmarsh/; src/ stays private to it, the
# program and the tests.
target_include_directories(quillmarsh_core
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  PRIVATE src ${CMAKE_CURRENT_BINARY_DIR}/core ${QUILLMARSH_DEP_INCLUDE_DIRS})
target_link_libraries(quillmarsh_core PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
target_link_libraries(quillmarsh_core PRIVATE $<BUILD_INTERFACE:quillmarsh_warnings>)
# A user meets one name, quillmarsh: the package, the target
# quillmarsh::quillmarsh, libquillmarsh.a, quillmarsh.pc and <quillmarsh/...>.
# Only inside this build is the target quillmarsh_core, since the program
# holds the name quillmarsh.
set_target_properties(quillmarsh_core PROPERTIES OUTPUT_NAME quillmarsh EXPORT_NAME quillmarsh)
# One unit in every build: each header is parsed once instead of once a
# file, half of what compiling the core costs. QUILLMARSH_UNITY_CORE=OFF
# builds a unit a file, which shows each file compiling on its own (an
# editor's build); clang-tidy (scripts/tidy) checks the one unit, from a
# configuration of its own. The two files that set feature macros before
# their first include stay units of their own.
option(QUILLMARSH_UNITY_CORE "Compile the core library as one unit" ON)
if(QUILLMARSH_UNITY_CORE)
  set_target_properties(quillmarsh_core PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  # In one unit, GCC takes each backend's file-local types (its library's
  # table, in an unnamed namespace) for a header's, which they are not.
  target_compile_options(quillmarsh_core PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set_source_files_properties(src/base/platform_posix.cpp src/updater/net/fetch.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
if(DEFINED QUILLMARSH_GLIBC_STAT_VER)
  target_sources(quillmarsh_core PRIVATE src/base/glibc_stat.cpp)
  set_source_files_properties(src/base/glibc_stat.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
    COMPILE_DEFINITIONS QUILLMARSH_STAT_VER=${QUILLMARSH_GLIBC_STAT_VER})
endif()
add_library(quillmarsh::quillmarsh ALIAS quillmarsh_core)

include(cmake/install.cmake)

