# Sets `out` to TRUE when `hex` (lowercase hex of a DER SubjectPublicKeyInfo)
# is an uncompressed P-256 key: id-ecPublicKey, prime256v1, a 66-byte BIT
# STRING with no unused bits holding 0x04, X and Y; FALSE otherwise.
# Checked against tests/vectors/p256_keys.json by tests/tools/vectors_check.cmake.
function(quillmarsh_is_p256_der hex out)
  string(LENGTH "${hex}" _len)
  if(_len EQUAL 182 AND "${hex}" MATCHES "^3059301306072a8648ce3d020106082a8648ce3d03010703420004[0-9a-f]+$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
