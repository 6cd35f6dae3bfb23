# Script mode (cmake -P), run by znt_certificate_table: writes the C++ source of
# the three-slot trusted-certificate table.
# -DOPENSSL=<command> -DOUTPUT=<file.cpp> -DHEADER=<include path>
# -DCERTIFICATES=<c1|c2|c3> (PEM or DER files; fewer than three leave slots empty)

string(REPLACE "|" ";" _certs "${CERTIFICATES}")
list(LENGTH _certs _count)
if(_count GREATER 3)
  message(FATAL_ERROR "At most three trusted certificates, got ${_count}")
endif()

set(_body "")
set(_cases "")
set(_index 0)
foreach(_cert ${_certs})
  # Every certificate goes into the table in DER; a PEM file is converted.
  set(_der ${OUTPUT}.${_index}.der)
  file(READ ${_cert} _probe LIMIT 64)
  if(_probe MATCHES "-----BEGIN")
    execute_process(COMMAND ${OPENSSL} x509 -in ${_cert} -outform DER -out ${_der}
                    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "${_cert} is not a PEM certificate: ${_err}")
    endif()
  else()
    configure_file(${_cert} ${_der} COPYONLY)
  endif()
  file(READ ${_der} _hex HEX)
  file(REMOVE ${_der})
  string(LENGTH "${_hex}" _hex_length)
  if(_hex_length EQUAL 0)
    message(FATAL_ERROR "${_cert} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "// ${_cert}\nconst unsigned char kSlot${_index}[] = {\n    ${_bytes}};\n")
  string(APPEND _cases "    case ${_index}:\n      return {kSlot${_index}, sizeof kSlot${_index}};\n")
  math(EXPR _index "${_index} + 1")
endforeach()

file(WRITE ${OUTPUT}.new
"// Generated at build time from the trusted certificate files; do not edit.
#include \"${HEADER}\"

namespace {
${_body}}  // namespace

ZNTCertificateBytes ZNTTrustedCertificateSlot(uint32_t index) {
  switch (index) {
${_cases}    default:
      return {nullptr, 0};
  }
}
")
# Rewrite only on change, so an unchanged table does not rebuild its users.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
