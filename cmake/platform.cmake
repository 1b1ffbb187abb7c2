# The platform seam: which facilities this system offers, decided once here
# and used only by src/base/platform_posix.cpp.
include(CheckSymbolExists)
include(CheckCXXSourceCompiles)

check_symbol_exists(F_FULLFSYNC "fcntl.h" QUILLMARSH_HAVE_F_FULLFSYNC)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_symbol_exists(O_TMPFILE "fcntl.h" QUILLMARSH_HAVE_O_TMPFILE)
check_symbol_exists(sync_file_range "fcntl.h" QUILLMARSH_HAVE_SYNC_FILE_RANGE)
check_symbol_exists(posix_spawn_file_actions_addclosefrom_np "spawn.h"
                    QUILLMARSH_HAVE_SPAWN_CLOSEFROM)
check_symbol_exists(POSIX_SPAWN_CLOEXEC_DEFAULT "spawn.h" QUILLMARSH_HAVE_SPAWN_CLOEXEC_DEFAULT)
unset(CMAKE_REQUIRED_DEFINITIONS)

foreach(flag F_FULLFSYNC O_TMPFILE SYNC_FILE_RANGE SPAWN_CLOSEFROM SPAWN_CLOEXEC_DEFAULT)
  if(QUILLMARSH_HAVE_${flag})
    set(QUILLMARSH_HAVE_${flag} 1)
  else()
    set(QUILLMARSH_HAVE_${flag} 0)
  endif()
endforeach()
