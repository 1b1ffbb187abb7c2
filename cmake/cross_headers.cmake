# For cross builds: copies of this machine's libcurl headers (and OpenSSL's,
# where the digest comes from libcrypto) into the build, so that they serve
# as declarations while no other header of this machine's is on the path.
# Sets QUILLMARSH_DEP_INCLUDE_DIRS.
set(QUILLMARSH_HOST_INCLUDE_DIRS "/usr/include/x86_64-linux-gnu;/usr/include" CACHE STRING
    "Where this machine keeps the libcurl and OpenSSL headers that a cross build copies")
set(_dest "${CMAKE_BINARY_DIR}/cross-include")
file(REMOVE_RECURSE "${_dest}")

set(_wanted curl)
if(QUILLMARSH_SHA256 STREQUAL "openssl")
  list(APPEND _wanted openssl)
endif()
foreach(lib IN LISTS _wanted)
  set(_found OFF)
  # OpenSSL splits its headers between the multiarch and the common folder;
  # the copies are merged.
  foreach(dir IN LISTS QUILLMARSH_HOST_INCLUDE_DIRS)
    if(IS_DIRECTORY "${dir}/${lib}")
      file(GLOB _headers "${dir}/${lib}/*.h")
      file(COPY ${_headers} DESTINATION "${_dest}/${lib}")
      set(_found ON)
    endif()
  endforeach()
  if(NOT _found)
    message(FATAL_ERROR "No ${lib} headers in QUILLMARSH_HOST_INCLUDE_DIRS (${QUILLMARSH_HOST_INCLUDE_DIRS}); "
                        "install libcurl4-openssl-dev and libssl-dev")
  endif()
endforeach()
set(QUILLMARSH_DEP_INCLUDE_DIRS "${_dest}")
