# The platform seam: which facilities this system offers, decided once here
# and used only by src/base/platform_posix.cpp; and where SHA-256 comes from.
include(CheckSymbolExists)
include(CheckStructHasMember)

check_symbol_exists(F_FULLFSYNC "fcntl.h" QUILLMARSH_HAVE_F_FULLFSYNC)
check_symbol_exists(POSIX_SPAWN_CLOEXEC_DEFAULT "spawn.h" QUILLMARSH_HAVE_SPAWN_CLOEXEC_DEFAULT)
check_symbol_exists(gethostuuid "unistd.h" QUILLMARSH_HAVE_GETHOSTUUID)
# The file this process runs, where /proc/self/exe is not (macOS).
check_symbol_exists(_NSGetExecutablePath "mach-o/dyld.h" QUILLMARSH_HAVE_NS_EXECUTABLE_PATH)
# A health report that cannot raise SIGPIPE: MSG_NOSIGNAL (Linux, and
# macOS since 10.14 has SO_NOSIGPIPE instead).
check_symbol_exists(SOCK_CLOEXEC "sys/socket.h" QUILLMARSH_HAVE_SOCK_CLOEXEC)
check_symbol_exists(MSG_NOSIGNAL "sys/socket.h" QUILLMARSH_HAVE_MSG_NOSIGNAL)
check_symbol_exists(SO_NOSIGPIPE "sys/socket.h" QUILLMARSH_HAVE_SO_NOSIGPIPE)
# A file's change time to the nanosecond: st_ctimespec on macOS, POSIX's
# st_ctim elsewhere.
check_struct_has_member("struct stat" st_ctimespec "sys/stat.h" QUILLMARSH_HAVE_STAT_CTIMESPEC LANGUAGE CXX)
# Linux's own. A portable build goes without them, as on macOS, so that the
# paths macOS takes are built and tested here too.
set(_linux_only O_TMPFILE SYNC_FILE_RANGE SPAWN_CLOSEFROM PIDFD PROC_EXE PDEATHSIG PR_SET_NAME CLOSE_RANGE)
if(QUILLMARSH_PORTABLE)
  foreach(flag IN LISTS _linux_only)
    set(QUILLMARSH_HAVE_${flag} 0)
  endforeach()
else()
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
  check_symbol_exists(O_TMPFILE "fcntl.h" QUILLMARSH_HAVE_O_TMPFILE)
  check_symbol_exists(sync_file_range "fcntl.h" QUILLMARSH_HAVE_SYNC_FILE_RANGE)
  check_symbol_exists(posix_spawn_file_actions_addclosefrom_np "spawn.h" QUILLMARSH_HAVE_SPAWN_CLOSEFROM)
  # A child's process as a descriptor (the system call is tried at run
  # time; a kernel before 5.3 says ENOSYS), and /proc/self/exe.
  check_symbol_exists(SYS_pidfd_open "sys/syscall.h" QUILLMARSH_HAVE_PIDFD)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(QUILLMARSH_HAVE_PROC_EXE 1)
  endif()
  # A release on probation that the system ends with its parent, set in
  # the child before its exec; and the name a process shows (ps, pgrep),
  # which the system takes from the file it started. close_range ends a
  # forked child's inherited descriptors in one call (Linux 5.9; the
  # system call is tried at run time).
  check_symbol_exists(PR_SET_PDEATHSIG "sys/prctl.h" QUILLMARSH_HAVE_PDEATHSIG)
  check_symbol_exists(PR_SET_NAME "sys/prctl.h" QUILLMARSH_HAVE_PR_SET_NAME)
  check_symbol_exists(SYS_close_range "sys/syscall.h" QUILLMARSH_HAVE_CLOSE_RANGE)
  unset(CMAKE_REQUIRED_DEFINITIONS)
endif()

# Where a user's programs keep their state: ~/Library/Application Support
# on macOS, the XDG base directories elsewhere. A convention, not a symbol.
if(APPLE)
  set(QUILLMARSH_HAVE_APPLICATION_SUPPORT 1)
endif()

foreach(flag F_FULLFSYNC SPAWN_CLOEXEC_DEFAULT GETHOSTUUID NS_EXECUTABLE_PATH APPLICATION_SUPPORT SOCK_CLOEXEC MSG_NOSIGNAL SO_NOSIGPIPE
        STAT_CTIMESPEC ${_linux_only})
  if(QUILLMARSH_HAVE_${flag})
    set(QUILLMARSH_HAVE_${flag} 1)
  else()
    set(QUILLMARSH_HAVE_${flag} 0)
  endif()
endforeach()
message(STATUS "quillmarsh platform: F_FULLFSYNC=${QUILLMARSH_HAVE_F_FULLFSYNC} "
               "POSIX_SPAWN_CLOEXEC_DEFAULT=${QUILLMARSH_HAVE_SPAWN_CLOEXEC_DEFAULT} "
               "O_TMPFILE=${QUILLMARSH_HAVE_O_TMPFILE} sync_file_range=${QUILLMARSH_HAVE_SYNC_FILE_RANGE} "
               "closefrom=${QUILLMARSH_HAVE_SPAWN_CLOSEFROM} gethostuuid=${QUILLMARSH_HAVE_GETHOSTUUID} "
               "MSG_NOSIGNAL=${QUILLMARSH_HAVE_MSG_NOSIGNAL} SO_NOSIGPIPE=${QUILLMARSH_HAVE_SO_NOSIGPIPE} "
               "pidfd=${QUILLMARSH_HAVE_PIDFD} PR_SET_PDEATHSIG=${QUILLMARSH_HAVE_PDEATHSIG}")

# SHA-256: CommonCrypto, part of libSystem, on macOS; OpenSSL's libcrypto,
# loaded at run time, elsewhere. One source file each.
# Signatures: Security.framework, loaded at run time, on macOS; libcrypto
# elsewhere.
# zstd's patches: libzstd, loaded at run time, where the system has it;
# macOS has none, and its build takes no zstd patch (patch_none.cpp).
# bsdiff's patches, with libbz2, are every system's (core.cmake).
if(APPLE)
  set(QUILLMARSH_SHA256 "commoncrypto")
  set(QUILLMARSH_SIGNATURE "security")
  set(QUILLMARSH_PATCH "none")
else()
  set(QUILLMARSH_SHA256 "openssl")
  set(QUILLMARSH_SIGNATURE "openssl")
  set(QUILLMARSH_PATCH "zstd")
endif()

# A folder build's clone of an unchanged file and its exchange of two
# folders in one step: one backend a system (src/base/tree/platform_tree_*.cpp).
# Linux: FICLONE, copy_file_range and renameat2's RENAME_EXCHANGE; macOS:
# fclonefileat and renameatx_np's RENAME_SWAP; a portable build, standing
# for a system with neither, copies and renames (docs/design.md).
if(QUILLMARSH_PORTABLE)
  set(QUILLMARSH_TREE_BACKEND "portable")
elseif(APPLE)
  set(QUILLMARSH_TREE_BACKEND "darwin")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
  check_symbol_exists(FICLONE "linux/fs.h" QUILLMARSH_HAVE_FICLONE)
  check_symbol_exists(RENAME_EXCHANGE "linux/fs.h" QUILLMARSH_HAVE_RENAME_EXCHANGE)
  check_symbol_exists(copy_file_range "unistd.h" QUILLMARSH_HAVE_COPY_FILE_RANGE)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(QUILLMARSH_HAVE_FICLONE AND QUILLMARSH_HAVE_RENAME_EXCHANGE AND QUILLMARSH_HAVE_COPY_FILE_RANGE)
    set(QUILLMARSH_TREE_BACKEND "linux")
  else()
    set(QUILLMARSH_TREE_BACKEND "portable")
  endif()
else()
  set(QUILLMARSH_TREE_BACKEND "portable")
endif()
message(STATUS "quillmarsh folder builds: ${QUILLMARSH_TREE_BACKEND}")
