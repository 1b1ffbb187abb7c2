# For cross builds: copies of this machine's libcurl and nlohmann-json
# headers (and OpenSSL's, where the digest and signatures come from
# libcrypto, and zstd's, where patches are decoded with libzstd) into the
# build, so that they serve as declarations while no other header of this
# machine's is on the path.
# Sets QUILLMARSH_DEP_INCLUDE_DIRS.
set(QUILLMARSH_HOST_INCLUDE_DIRS "/usr/include/x86_64-linux-gnu;/usr/include" CACHE STRING
    "Where this machine keeps the libcurl and OpenSSL headers that a cross build copies")
set(_dest "${CMAKE_BINARY_DIR}/cross-include")
file(REMOVE_RECURSE "${_dest}")

set(_wanted curl nlohmann)
if(QUILLMARSH_SHA256 STREQUAL "openssl" OR QUILLMARSH_SIGNATURE STREQUAL "openssl")
  list(APPEND _wanted openssl)
endif()
foreach(lib IN LISTS _wanted)
  set(_found OFF)
  # OpenSSL splits its headers between the multiarch and the common folder;
  # the copies are merged.
  foreach(dir IN LISTS QUILLMARSH_HOST_INCLUDE_DIRS)
    if(IS_DIRECTORY "${dir}/${lib}")
      # nlohmann-json is a tree of headers of its own; the others, flat .h.
      file(COPY "${dir}/${lib}" DESTINATION "${_dest}" FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
      set(_found ON)
    endif()
  endforeach()
  if(NOT _found)
    message(FATAL_ERROR "No ${lib} headers in QUILLMARSH_HOST_INCLUDE_DIRS (${QUILLMARSH_HOST_INCLUDE_DIRS}); "
                        "install libcurl4-openssl-dev, libssl-dev and nlohmann-json3-dev")
  endif()
endforeach()
# zstd's one header, where patches are decoded with libzstd.
if(QUILLMARSH_PATCH STREQUAL "zstd")
  set(_found OFF)
  foreach(dir IN LISTS QUILLMARSH_HOST_INCLUDE_DIRS)
    if(NOT _found AND EXISTS "${dir}/zstd.h")
      file(COPY "${dir}/zstd.h" DESTINATION "${_dest}")
      set(_found ON)
    endif()
  endforeach()
  if(NOT _found)
    message(FATAL_ERROR "No zstd.h in QUILLMARSH_HOST_INCLUDE_DIRS (${QUILLMARSH_HOST_INCLUDE_DIRS}); install libzstd-dev")
  endif()
endif()
set(QUILLMARSH_DEP_INCLUDE_DIRS "${_dest}")
