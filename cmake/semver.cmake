# A Semantic Versioning 2.0.0 version, as CMake's regular expressions say
# it: MAJOR.MINOR.PATCH without leading zeros, pre-release identifiers
# (numeric ones without leading zeros), build identifiers. Checked against
# tests/vectors/semver.json by tests/tools/vectors_check.cmake.
set(_qm_semver_id "0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*")
set(QUILLMARSH_SEMVER_REGEX
    "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-(${_qm_semver_id})(\\.(${_qm_semver_id}))*)?(\\+[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$")

# Sets `out` to TRUE when `version` is a SemVer version, FALSE otherwise.
function(quillmarsh_is_semver version out)
  # A regular expression's $ is no guard against a newline inside.
  if("${version}" MATCHES "^[^\n\r]*$" AND "${version}" MATCHES "${QUILLMARSH_SEMVER_REGEX}")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
