# Constants compiled into the program. Each is checked here so that a bad
# value fails the configure step with a message that names it.

set(QUILLMARSH_VERSION "0.0.0-alpha.2" CACHE STRING "Version of this build")
set(QUILLMARSH_TARGET_VERSION "0.0.0-alpha.2" CACHE STRING
    "Version this build updates itself to when it differs from QUILLMARSH_VERSION")
set(QUILLMARSH_TARGET_SHA256 "" CACHE STRING "SHA-256 of the target build (64 hex digits)")
set(QUILLMARSH_TARGET_SIZE "" CACHE STRING "Exact length of the target build in bytes")
set(QUILLMARSH_UPDATE_URL "" CACHE STRING
    "Address of the target build; empty means http://localhost:10080/<target version>/quillmarsh-<os>")
set(QUILLMARSH_STALL_SECONDS "60" CACHE STRING
    "A download that averages under 1 KiB/s over this many seconds (one that stops, or one that trickles) fails")

if(APPLE)
  set(QUILLMARSH_OS "darwin")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(QUILLMARSH_OS "linux")
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" QUILLMARSH_OS)
endif()
# The build's name on the update server, and where a release of it lies
# under the server's root. tools/layout.py says the same for the tools and
# tests; these two lines are CMake's only copy.
set(QUILLMARSH_BUILD_NAME "${PROJECT_NAME}-${QUILLMARSH_OS}")
set(QUILLMARSH_RELEASE_PATH "${QUILLMARSH_TARGET_VERSION}/${QUILLMARSH_BUILD_NAME}")

# A version becomes a path segment of the update address and a C++ literal.
foreach(var QUILLMARSH_VERSION QUILLMARSH_TARGET_VERSION)
  if(NOT "${${var}}" MATCHES "^[0-9A-Za-z._+-]+$")
    message(FATAL_ERROR "${var} must be non-empty and use only [0-9A-Za-z._+-], got '${${var}}'")
  endif()
  if("${${var}}" STREQUAL "." OR "${${var}}" STREQUAL "..")
    message(FATAL_ERROR "${var} may not be '.' or '..'")
  endif()
endforeach()

if(QUILLMARSH_UPDATE_URL STREQUAL "")
  set(QUILLMARSH_RESOLVED_URL "http://localhost:10080/${QUILLMARSH_RELEASE_PATH}")
else()
  set(QUILLMARSH_RESOLVED_URL "${QUILLMARSH_UPDATE_URL}")
endif()
# Absolute http:// address with a host, no query, no fragment, and nothing
# that could end the C++ literal it becomes.
if(NOT QUILLMARSH_RESOLVED_URL MATCHES "^http://[][A-Za-z0-9._~%!$&'()*+,;=:@-]+(/[A-Za-z0-9._~%!$&'()*+,;=:@/-]*)?$")
  message(FATAL_ERROR "QUILLMARSH_UPDATE_URL must be an absolute http:// address "
                      "with a host and without query or fragment, got '${QUILLMARSH_RESOLVED_URL}'")
endif()

set(QUILLMARSH_SHA256_LOWER "")
if(NOT QUILLMARSH_TARGET_SHA256 STREQUAL "")
  if(NOT QUILLMARSH_TARGET_SHA256 MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "QUILLMARSH_TARGET_SHA256 must be 64 hex digits, got '${QUILLMARSH_TARGET_SHA256}'")
  endif()
  string(LENGTH "${QUILLMARSH_TARGET_SHA256}" _len)
  if(NOT _len EQUAL 64)
    message(FATAL_ERROR "QUILLMARSH_TARGET_SHA256 must be 64 hex digits, got ${_len}")
  endif()
  string(TOLOWER "${QUILLMARSH_TARGET_SHA256}" QUILLMARSH_SHA256_LOWER)
endif()

set(QUILLMARSH_SIZE_VALUE 0)
if(NOT QUILLMARSH_TARGET_SIZE STREQUAL "")
  string(LENGTH "${QUILLMARSH_TARGET_SIZE}" _len)
  if(NOT QUILLMARSH_TARGET_SIZE MATCHES "^[1-9][0-9]*$" OR _len GREATER 18)
    message(FATAL_ERROR "QUILLMARSH_TARGET_SIZE must be a positive whole number of bytes, got '${QUILLMARSH_TARGET_SIZE}'")
  endif()
  set(QUILLMARSH_SIZE_VALUE "${QUILLMARSH_TARGET_SIZE}")
endif()

if(NOT QUILLMARSH_VERSION STREQUAL QUILLMARSH_TARGET_VERSION)
  if(QUILLMARSH_SHA256_LOWER STREQUAL "")
    message(FATAL_ERROR "QUILLMARSH_TARGET_SHA256 is required when QUILLMARSH_VERSION "
                        "(${QUILLMARSH_VERSION}) differs from QUILLMARSH_TARGET_VERSION (${QUILLMARSH_TARGET_VERSION})")
  endif()
  if(QUILLMARSH_SIZE_VALUE EQUAL 0)
    message(FATAL_ERROR "QUILLMARSH_TARGET_SIZE is required when QUILLMARSH_VERSION "
                        "(${QUILLMARSH_VERSION}) differs from QUILLMARSH_TARGET_VERSION (${QUILLMARSH_TARGET_VERSION})")
  endif()
endif()

string(LENGTH "${QUILLMARSH_STALL_SECONDS}" _len)
if(NOT QUILLMARSH_STALL_SECONDS MATCHES "^[1-9][0-9]*$" OR _len GREATER 6)
  message(FATAL_ERROR "QUILLMARSH_STALL_SECONDS must be a whole number of seconds from 1 to 999999, got '${QUILLMARSH_STALL_SECONDS}'")
endif()

message(STATUS "quillmarsh ${QUILLMARSH_VERSION} -> ${QUILLMARSH_TARGET_VERSION} from ${QUILLMARSH_RESOLVED_URL}")
