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
# A library's one header, copied from the first of the host's folders that
# has it.
function(quillmarsh_copy_header header package)
  foreach(dir IN LISTS QUILLMARSH_HOST_INCLUDE_DIRS)
    if(EXISTS "${dir}/${header}")
      file(COPY "${dir}/${header}" DESTINATION "${_dest}")
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "No ${header} in QUILLMARSH_HOST_INCLUDE_DIRS (${QUILLMARSH_HOST_INCLUDE_DIRS}); install ${package}")
endfunction()
# zstd's, where patches are decoded with libzstd; bzip2's, for bsdiff's
# patches, everywhere.
if(QUILLMARSH_PATCH STREQUAL "zstd")
  quillmarsh_copy_header(zstd.h libzstd-dev)
endif()
quillmarsh_copy_header(bzlib.h libbz2-dev)
set(QUILLMARSH_DEP_INCLUDE_DIRS "${_dest}")
