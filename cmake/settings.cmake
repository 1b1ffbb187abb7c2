# Constants compiled into the program. Each is checked here so that a bad
# value fails the configure step with a message that names it.
include(${CMAKE_CURRENT_LIST_DIR}/semver.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/p256.cmake)

set(QUILLMARSH_VERSION "0.0.0-alpha.2" CACHE STRING "Version of this build")
set(QUILLMARSH_TARGET_VERSION "0.0.0-alpha.2" CACHE STRING
    "Version this build updates itself to when it differs from QUILLMARSH_VERSION")
set(QUILLMARSH_TARGET_SHA256 "" CACHE STRING "SHA-256 of the target build (64 hex digits)")
set(QUILLMARSH_TARGET_SIZE "" CACHE STRING "Exact length of the target build in bytes")
set(QUILLMARSH_UPDATE_URL "" CACHE STRING
    "Address of the target build; empty means http://localhost:10080/<target version>/quillmarsh-<os>")
set(QUILLMARSH_CHANNEL_URL "" CACHE STRING
    "Address of a signed release channel's manifest (http:// or https://), or several separated by ';', the first preferred; empty: the pinned target")
set(QUILLMARSH_CHANNEL_KEYS "" CACHE STRING
    "The channel's P-256 public keys: a ;-separated list of PEM files, embedded in the build")
set(QUILLMARSH_CHANNEL_SECONDS "300" CACHE STRING
    "Seconds between fetches of the channel's manifest (±10%), at least the check cycle's 5")
set(QUILLMARSH_CHANNEL_THRESHOLD "1" CACHE STRING
    "How many distinct keys of QUILLMARSH_CHANNEL_KEYS must sign a manifest (1 to their number)")
set(QUILLMARSH_PROBATION_SECONDS "30" CACHE STRING
    "A channel build's restarted release must reach its first check cycle within this many seconds (10 or more), or is rolled back")
option(QUILLMARSH_HEALTH_REPORTS
       "A channel build tells the channel's host how each probation ended (one GET of health/<version>/<outcome>)" ON)
set(QUILLMARSH_RESTART "spawn" CACHE STRING
    "How the program restarts into a new build: spawn (a process beside it; exec where the environment says a service manager runs it) or exec (always in its own process)")
set(QUILLMARSH_STALL_SECONDS "60" CACHE STRING
    "A download that averages under 1 KiB/s over this many seconds (one that stops, or one that trickles) fails")

# The system and machine this build is for, fixed here: a copy fetches only
# the build of its own name. macOS's release is one universal file (both
# slices are "darwin"); Linux's are one per machine: linux (x86-64),
# linux-arm64 (aarch64), and, for a machine no release is made for, its own
# name (linux-<machine>), which no channel lists, so that such a copy never
# takes another machine's build. tools/layout.py keeps the same list.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _machine)
if(APPLE)
  set(QUILLMARSH_OS "darwin")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  if(_machine MATCHES "^(x86_64|amd64)$")
    set(QUILLMARSH_OS "linux")
  elseif(_machine MATCHES "^(aarch64|arm64)$")
    set(QUILLMARSH_OS "linux-arm64")
  elseif(_machine MATCHES "^[a-z0-9_]+$")
    set(QUILLMARSH_OS "linux-${_machine}")
  else()
    message(FATAL_ERROR "CMAKE_SYSTEM_PROCESSOR '${CMAKE_SYSTEM_PROCESSOR}' cannot name a build")
  endif()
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

# A channel build's target is the signed manifest's: its target version is
# its own version, unless one was given that says otherwise.
if(NOT QUILLMARSH_CHANNEL_URL STREQUAL "")
  if(NOT QUILLMARSH_TARGET_VERSION STREQUAL QUILLMARSH_VERSION AND
     NOT QUILLMARSH_TARGET_VERSION STREQUAL "0.0.0-alpha.2")
    message(FATAL_ERROR "QUILLMARSH_TARGET_VERSION is set (${QUILLMARSH_TARGET_VERSION}), but the build follows "
                        "QUILLMARSH_CHANNEL_URL: its targets come from the signed manifest")
  endif()
  set(QUILLMARSH_TARGET_VERSION "${QUILLMARSH_VERSION}")
  set(QUILLMARSH_RELEASE_PATH "${QUILLMARSH_TARGET_VERSION}/${QUILLMARSH_BUILD_NAME}")
elseif(NOT QUILLMARSH_CHANNEL_KEYS STREQUAL "")
  message(FATAL_ERROR "QUILLMARSH_CHANNEL_KEYS is set, but QUILLMARSH_CHANNEL_URL is empty: "
                      "keys are for a channel build; set the channel's address, or drop the keys")
elseif(NOT QUILLMARSH_CHANNEL_THRESHOLD STREQUAL "1")
  message(FATAL_ERROR "QUILLMARSH_CHANNEL_THRESHOLD is set, but QUILLMARSH_CHANNEL_URL is empty: "
                      "a threshold is for a channel build's keys")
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

string(LENGTH "${QUILLMARSH_PROBATION_SECONDS}" _len)
if(NOT QUILLMARSH_PROBATION_SECONDS MATCHES "^[1-9][0-9]*$" OR _len GREATER 6 OR QUILLMARSH_PROBATION_SECONDS LESS 10)
  message(FATAL_ERROR "QUILLMARSH_PROBATION_SECONDS must be a whole number of seconds from 10 to 999999, "
                      "got '${QUILLMARSH_PROBATION_SECONDS}'")
endif()

foreach(var QUILLMARSH_STALL_SECONDS QUILLMARSH_CHANNEL_SECONDS)
  string(LENGTH "${${var}}" _len)
  if(NOT "${${var}}" MATCHES "^[1-9][0-9]*$" OR _len GREATER 6)
    message(FATAL_ERROR "${var} must be a whole number of seconds from 1 to 999999, got '${${var}}'")
  endif()
endforeach()
# The manifest is fetched at a check cycle, which the program runs every
# 5 seconds (UpdateSettings::period as src/program leaves it): a shorter
# channel period could not be kept.
set(QUILLMARSH_CYCLE_SECONDS 5)
if(QUILLMARSH_CHANNEL_SECONDS LESS QUILLMARSH_CYCLE_SECONDS)
  message(FATAL_ERROR "QUILLMARSH_CHANNEL_SECONDS must be at least ${QUILLMARSH_CYCLE_SECONDS}, the check cycle's "
                      "period, at which the manifest is fetched; got '${QUILLMARSH_CHANNEL_SECONDS}'")
endif()

# A build that follows a signed release channel: its keys are checked and
# embedded, its version must order under SemVer, and nothing of a pinned
# target may be set beside it.
set(QUILLMARSH_CHANNEL_KEYS_C "")
if(NOT QUILLMARSH_CHANNEL_URL STREQUAL "")
  # One address, or several separated by ';' (a CMake list), the first
  # preferred.
  foreach(address IN LISTS QUILLMARSH_CHANNEL_URL)
    if(NOT address MATCHES "^https?://[][A-Za-z0-9._~%!$&'()*+,=:@-]+(/[A-Za-z0-9._~%!$&'()*+,=:@/-]*)?$")
      message(FATAL_ERROR "QUILLMARSH_CHANNEL_URL must be absolute http:// or https:// addresses, "
                          "separated by ';', each with a host and without query or fragment, got '${address}'")
    endif()
  endforeach()
  foreach(var QUILLMARSH_TARGET_SHA256 QUILLMARSH_TARGET_SIZE QUILLMARSH_UPDATE_URL)
    if(NOT "${${var}}" STREQUAL "")
      message(FATAL_ERROR "${var} is set, but the build follows QUILLMARSH_CHANNEL_URL: "
                          "its targets come from the signed manifest")
    endif()
  endforeach()
  quillmarsh_is_semver("${QUILLMARSH_VERSION}" _semver)
  if(NOT _semver)
    message(FATAL_ERROR "QUILLMARSH_VERSION must be a Semantic Versioning 2.0.0 version when the build follows "
                        "a channel, got '${QUILLMARSH_VERSION}'")
  endif()
  if(QUILLMARSH_CHANNEL_KEYS STREQUAL "")
    message(FATAL_ERROR "QUILLMARSH_CHANNEL_KEYS is empty: a channel needs at least one public key")
  endif()
  find_program(QUILLMARSH_OPENSSL openssl)
  if(NOT QUILLMARSH_OPENSSL)
    message(FATAL_ERROR "QUILLMARSH_CHANNEL_KEYS: the openssl command, which reads the keys, is not installed")
  endif()
  # Each key as openssl writes it back (so that nothing else of the file is
  # embedded), and its DER, which must be an uncompressed P-256 key.
  set(_n 0)
  set(_distinct "")
  foreach(key IN LISTS QUILLMARSH_CHANNEL_KEYS)
    set(_pem "${CMAKE_CURRENT_BINARY_DIR}/channel-key-${_n}.pem")
    set(_der "${CMAKE_CURRENT_BINARY_DIR}/channel-key-${_n}.der")
    execute_process(COMMAND "${QUILLMARSH_OPENSSL}" pkey -pubin -in "${key}" -out "${_pem}"
                    RESULT_VARIABLE _rc_pem OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND "${QUILLMARSH_OPENSSL}" pkey -pubin -in "${key}" -outform DER -out "${_der}"
                    RESULT_VARIABLE _rc_der OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc_pem EQUAL 0 OR NOT _rc_der EQUAL 0)
      message(FATAL_ERROR "QUILLMARSH_CHANNEL_KEYS: '${key}' is not a readable PEM public key")
    endif()
    file(READ "${_der}" _hex HEX)
    list(APPEND _distinct "${_hex}")
    quillmarsh_is_p256_der("${_hex}" _p256)
    if(NOT _p256)
      message(FATAL_ERROR "QUILLMARSH_CHANNEL_KEYS: '${key}' is not a P-256 public key")
    endif()
    file(READ "${_pem}" _text)
    string(APPEND QUILLMARSH_CHANNEL_KEYS_C "R\"qmkey(${_text})qmkey\", ")
    file(REMOVE "${_pem}" "${_der}")
    math(EXPR _n "${_n} + 1")
  endforeach()
  # The same key listed twice is one key: it signs once.
  list(REMOVE_DUPLICATES _distinct)
  list(LENGTH _distinct _n)
  string(LENGTH "${QUILLMARSH_CHANNEL_THRESHOLD}" _len)
  if(NOT QUILLMARSH_CHANNEL_THRESHOLD MATCHES "^[1-9][0-9]*$" OR _len GREATER 2 OR QUILLMARSH_CHANNEL_THRESHOLD GREATER _n)
    message(FATAL_ERROR "QUILLMARSH_CHANNEL_THRESHOLD must be a whole number from 1 to the number of distinct "
                        "QUILLMARSH_CHANNEL_KEYS (${_n}), got '${QUILLMARSH_CHANNEL_THRESHOLD}'")
  endif()
endif()

if(NOT QUILLMARSH_RESTART STREQUAL "spawn" AND NOT QUILLMARSH_RESTART STREQUAL "exec")
  message(FATAL_ERROR "QUILLMARSH_RESTART must be spawn or exec, got '${QUILLMARSH_RESTART}'")
endif()
if(QUILLMARSH_RESTART STREQUAL "exec")
  set(QUILLMARSH_RESTART_EXEC_CXX true)
else()
  set(QUILLMARSH_RESTART_EXEC_CXX false)
endif()

if(QUILLMARSH_HEALTH_REPORTS)
  set(QUILLMARSH_HEALTH_REPORTS_CXX true)
else()
  set(QUILLMARSH_HEALTH_REPORTS_CXX false)
endif()

if(QUILLMARSH_CHANNEL_URL STREQUAL "")
  message(STATUS "quillmarsh ${QUILLMARSH_VERSION} -> ${QUILLMARSH_TARGET_VERSION} from ${QUILLMARSH_RESOLVED_URL}")
else()
  message(STATUS "quillmarsh ${QUILLMARSH_VERSION} follows ${QUILLMARSH_CHANNEL_URL}")
endif()

# A channel build that takes a manifest only as an entry of the channel's
# transparency log, under a checkpoint its witnesses cosigned. The
# witnesses' keys are read here and embedded, as the channel's are; each is
# re-encoded with its point uncompressed, so that a key given in either
# form is the same key, counted once.
option(QUILLMARSH_CHANNEL_LOG
       "A channel build takes a manifest only when the channel's log holds it (proved from the log's tiles under a checkpoint signed by the channel's keys and cosigned by the witnesses)" OFF)
set(QUILLMARSH_LOG_WITNESSES "" CACHE STRING
    "The log's witnesses' P-256 public keys: a ;-separated list of PEM files, embedded in the build (with QUILLMARSH_CHANNEL_LOG)")
set(QUILLMARSH_LOG_WITNESS_THRESHOLD "" CACHE STRING
    "How many distinct witnesses of QUILLMARSH_LOG_WITNESSES must cosign a checkpoint (0 to their number; empty: all of them)")
set(QUILLMARSH_LOG_WITNESSES_C "")
set(QUILLMARSH_LOG_WITNESS_THRESHOLD_VALUE 0)
set(QUILLMARSH_CHANNEL_LOG_CXX false)
if(NOT QUILLMARSH_CHANNEL_LOG)
  if(NOT QUILLMARSH_LOG_WITNESSES STREQUAL "" OR NOT QUILLMARSH_LOG_WITNESS_THRESHOLD STREQUAL "")
    message(FATAL_ERROR "QUILLMARSH_LOG_WITNESSES or QUILLMARSH_LOG_WITNESS_THRESHOLD is set, but "
                        "QUILLMARSH_CHANNEL_LOG is off: witnesses are for a build that follows the channel's log")
  endif()
else()
  if(QUILLMARSH_CHANNEL_URL STREQUAL "")
    message(FATAL_ERROR "QUILLMARSH_CHANNEL_LOG is on, but QUILLMARSH_CHANNEL_URL is empty: "
                        "the log is a channel's")
  endif()
  set(QUILLMARSH_CHANNEL_LOG_CXX true)
  set(_n 0)
  set(_distinct "")
  foreach(key IN LISTS QUILLMARSH_LOG_WITNESSES)
    set(_pem "${CMAKE_CURRENT_BINARY_DIR}/witness-key-${_n}.pem")
    set(_der "${CMAKE_CURRENT_BINARY_DIR}/witness-key-${_n}.der")
    execute_process(COMMAND "${QUILLMARSH_OPENSSL}" pkey -pubin -in "${key}" -ec_conv_form uncompressed -out "${_pem}"
                    RESULT_VARIABLE _rc_pem OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND "${QUILLMARSH_OPENSSL}" pkey -pubin -in "${key}" -ec_conv_form uncompressed
                            -outform DER -out "${_der}"
                    RESULT_VARIABLE _rc_der OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc_pem EQUAL 0 OR NOT _rc_der EQUAL 0)
      message(FATAL_ERROR "QUILLMARSH_LOG_WITNESSES: '${key}' is not a readable PEM public key")
    endif()
    file(READ "${_der}" _hex HEX)
    quillmarsh_is_p256_der("${_hex}" _p256)
    if(NOT _p256)
      message(FATAL_ERROR "QUILLMARSH_LOG_WITNESSES: '${key}' is not a P-256 public key")
    endif()
    list(APPEND _distinct "${_hex}")
    # Embedded as the base64 of the PEM's body alone, which the program
    # wraps again: the build's PEM blocks are its channel keys, as
    # tools/publish reads them back from a build it is handed.
    file(READ "${_pem}" _text)
    string(REPLACE "-----BEGIN PUBLIC KEY-----" "" _text "${_text}")
    string(REPLACE "-----END PUBLIC KEY-----" "" _text "${_text}")
    string(REGEX REPLACE "[\r\n]" "" _text "${_text}")
    string(APPEND QUILLMARSH_LOG_WITNESSES_C "\"${_text}\", ")
    file(REMOVE "${_pem}" "${_der}")
    math(EXPR _n "${_n} + 1")
  endforeach()
  list(REMOVE_DUPLICATES _distinct)
  list(LENGTH _distinct _n)
  if(QUILLMARSH_LOG_WITNESS_THRESHOLD STREQUAL "")
    set(QUILLMARSH_LOG_WITNESS_THRESHOLD_VALUE ${_n})
  else()
    string(LENGTH "${QUILLMARSH_LOG_WITNESS_THRESHOLD}" _len)
    if(NOT QUILLMARSH_LOG_WITNESS_THRESHOLD MATCHES "^[0-9]+$" OR _len GREATER 2 OR
       QUILLMARSH_LOG_WITNESS_THRESHOLD GREATER _n)
      message(FATAL_ERROR "QUILLMARSH_LOG_WITNESS_THRESHOLD must be a whole number from 0 to the number of distinct "
                          "QUILLMARSH_LOG_WITNESSES (${_n}), got '${QUILLMARSH_LOG_WITNESS_THRESHOLD}'")
    endif()
    math(EXPR QUILLMARSH_LOG_WITNESS_THRESHOLD_VALUE "${QUILLMARSH_LOG_WITNESS_THRESHOLD}")
  endif()
  message(STATUS "quillmarsh takes only what the channel's log holds, cosigned by "
                 "${QUILLMARSH_LOG_WITNESS_THRESHOLD_VALUE} of ${_n} witnesses")
endif()
# When the program installs what it fetched, and how fast it fetches it.
set(QUILLMARSH_INSTALL_WINDOW "" CACHE STRING
    "Install releases only in this daily window of local time, HH:MM-HH:MM (across midnight allowed); they are fetched at any time. Empty: any time")
set(QUILLMARSH_MAX_BYTES_PER_SECOND "0" CACHE STRING
    "The most bytes a second a download of a build or a patch receives (manifests are never held back); 0: no cap")
set(QUILLMARSH_INSTALL_WINDOW_START 0)
set(QUILLMARSH_INSTALL_WINDOW_END 0)
if(NOT QUILLMARSH_INSTALL_WINDOW STREQUAL "")
  if(NOT QUILLMARSH_INSTALL_WINDOW MATCHES "^([01][0-9]|2[0-3]):([0-5][0-9])-([01][0-9]|2[0-3]):([0-5][0-9])$")
    message(FATAL_ERROR "QUILLMARSH_INSTALL_WINDOW must be HH:MM-HH:MM (00:00 to 23:59), got '${QUILLMARSH_INSTALL_WINDOW}'")
  endif()
  # Leading zeros are not octal to CMake's math.
  math(EXPR QUILLMARSH_INSTALL_WINDOW_START "${CMAKE_MATCH_1} * 60 + ${CMAKE_MATCH_2}")
  math(EXPR QUILLMARSH_INSTALL_WINDOW_END "${CMAKE_MATCH_3} * 60 + ${CMAKE_MATCH_4}")
  if(QUILLMARSH_INSTALL_WINDOW_START EQUAL QUILLMARSH_INSTALL_WINDOW_END)
    message(FATAL_ERROR "QUILLMARSH_INSTALL_WINDOW '${QUILLMARSH_INSTALL_WINDOW}' is empty: its start is its end; leave it empty for any time")
  endif()
endif()
string(LENGTH "${QUILLMARSH_MAX_BYTES_PER_SECOND}" _len)
if(NOT QUILLMARSH_MAX_BYTES_PER_SECOND MATCHES "^(0|[1-9][0-9]*)$" OR _len GREATER 15 OR
   (NOT QUILLMARSH_MAX_BYTES_PER_SECOND EQUAL 0 AND QUILLMARSH_MAX_BYTES_PER_SECOND LESS 1024))
  message(FATAL_ERROR "QUILLMARSH_MAX_BYTES_PER_SECOND must be 0 (no cap) or a whole number of bytes from 1024 "
                      "(the stall rate) up, got '${QUILLMARSH_MAX_BYTES_PER_SECOND}'")
endif()
# A folder build: the folder this copy is, relative to the folder of the
# program's file (".." for bin/prog, "../.." for an .app's
# Contents/MacOS/prog); empty: a one-file copy. With a channel only.
set(QUILLMARSH_TREE_ROOT "" CACHE STRING
    "With a channel: the folder this program updates whole, relative to the folder holding its file (.. for bin/prog); empty: the program's file alone")
if(QUILLMARSH_TREE_ROOT MATCHES "[\"\\\n]")
  message(FATAL_ERROR "QUILLMARSH_TREE_ROOT must be a path without quotes, backslashes or line ends, got '${QUILLMARSH_TREE_ROOT}'")
endif()
if(NOT QUILLMARSH_TREE_ROOT STREQUAL "" AND QUILLMARSH_CHANNEL_URL STREQUAL "")
  message(FATAL_ERROR "QUILLMARSH_TREE_ROOT needs QUILLMARSH_CHANNEL_URL: a folder build comes only from a channel")
endif()
