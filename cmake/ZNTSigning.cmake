# Signing identities, signed XML files and the trusted-certificate table.
#
# Usage
#   znt_sign_xml(TARGET <target> INPUT <in.xml> OUTPUT <out.xml>
#                [KEY <key.pem>] [TEMPLATE] [NODE_XPATH <xpath>] [XMLSEC_ARGS <arg>...])
#     Signs <in.xml> at build time into <out.xml> with the xmlsec1 command and
#     adds the custom target <target> (part of `all`) that produces it; make
#     whatever reads <out.xml> depend on <target>.
#     Without TEMPLATE an enveloped signature over the whole document (one
#     reference URI="", enveloped-signature transform, inclusive
#     canonicalisation, SHA-256 digest, RSA-SHA256) is inserted as the last
#     child of the root element. With TEMPLATE, <in.xml> already holds the
#     signature template(s); NODE_XPATH picks which one is signed, and
#     XMLSEC_ARGS go to `xmlsec1 sign` as they are.
#     KEY is a PEM private key; the default is the development identity.
#     Example:
#       znt_sign_xml(TARGET sample_config INPUT ${CMAKE_CURRENT_SOURCE_DIR}/config.xml
#                    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/config.xml)
#
#   znt_make_signing_identity(<name>)
#     Creates, once per build tree, an RSA key and a self-signed certificate in
#     ${ZNT_SIGNING_DIR} and sets ZNT_SIGNING_KEY_<name> and
#     ZNT_SIGNING_CERTIFICATE_<name> (both PEM) in the caller's scope.
#
#   znt_certificate_table(OUTPUT <file.cpp> HEADER <include> CERTIFICATES <c1> [<c2> [<c3>]])
#     Generates at build time the C++ source of a three-slot certificate table
#     (see cmake/ZNTCertificateTable.cmake) from PEM or DER certificate files.
#
# Settings
#   ZNT_TRUSTED_CERTIFICATES  up to three certificate files (PEM or DER, absolute paths), the
#     trusted table built into the module, in slot order. Empty (the default):
#     the development certificate in slot 1 and slots 2 and 3 empty.
#   ZNT_DEV_SIGNING_KEY, ZNT_DEV_SIGNING_CERTIFICATE  the development identity,
#     created in <build>/signing/ at configure time. Its private key never
#     leaves the build tree; no key is ever committed.

find_program(ZNT_OPENSSL openssl REQUIRED)
find_program(ZNT_XMLSEC1 xmlsec1 REQUIRED)

set(ZNT_TRUSTED_CERTIFICATES "" CACHE STRING
    "Certificate files (PEM or DER, absolute paths, up to three, in slot order) the module trusts for its configuration files; empty: the development certificate")
set(ZNT_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)

function(znt_make_signing_identity name)
  set(_key ${ZNT_SIGNING_DIR}/${name}.key.pem)
  set(_cert ${ZNT_SIGNING_DIR}/${name}.cert.pem)
  if(NOT EXISTS ${_key} OR NOT EXISTS ${_cert})
    file(MAKE_DIRECTORY ${ZNT_SIGNING_DIR})
    execute_process(
      COMMAND ${ZNT_OPENSSL} req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650
              -subj "/CN=ZNT ${name} configuration signing"
              -keyout ${_key} -out ${_cert}
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Creating the signing identity '${name}' failed: ${_err}")
    endif()
    file(CHMOD ${_key} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  set(ZNT_SIGNING_KEY_${name} ${_key} PARENT_SCOPE)
  set(ZNT_SIGNING_CERTIFICATE_${name} ${_cert} PARENT_SCOPE)
endfunction()

znt_make_signing_identity(development)
set(ZNT_DEV_SIGNING_KEY ${ZNT_SIGNING_KEY_development})
set(ZNT_DEV_SIGNING_CERTIFICATE ${ZNT_SIGNING_CERTIFICATE_development})

if(ZNT_TRUSTED_CERTIFICATES)
  set(ZNT_TRUSTED_CERTIFICATE_FILES ${ZNT_TRUSTED_CERTIFICATES})
else()
  set(ZNT_TRUSTED_CERTIFICATE_FILES ${ZNT_DEV_SIGNING_CERTIFICATE})
endif()
list(LENGTH ZNT_TRUSTED_CERTIFICATE_FILES _znt_cert_count)
if(_znt_cert_count GREATER 3)
  message(FATAL_ERROR "ZNT_TRUSTED_CERTIFICATES names ${_znt_cert_count} files; the table has three slots")
endif()
foreach(_c ${ZNT_TRUSTED_CERTIFICATE_FILES})
  if(NOT IS_ABSOLUTE ${_c})
    message(FATAL_ERROR "ZNT_TRUSTED_CERTIFICATES takes absolute paths: ${_c}")
  endif()
  if(NOT EXISTS ${_c})
    message(FATAL_ERROR "Trusted certificate file not found: ${_c}")
  endif()
endforeach()

function(znt_sign_xml)
  cmake_parse_arguments(A "TEMPLATE" "TARGET;INPUT;OUTPUT;KEY;NODE_XPATH" "XMLSEC_ARGS" ${ARGN})
  if(NOT A_TARGET OR NOT A_INPUT OR NOT A_OUTPUT)
    message(FATAL_ERROR "znt_sign_xml needs TARGET, INPUT and OUTPUT")
  endif()
  if(NOT A_KEY)
    set(A_KEY ${ZNT_DEV_SIGNING_KEY})
  endif()
  set(_template OFF)
  if(A_TEMPLATE)
    set(_template ON)
  endif()
  # Lists cross the command line with '|' in place of ';'.
  string(REPLACE ";" "|" _args "${A_XMLSEC_ARGS}")
  add_custom_command(
    OUTPUT ${A_OUTPUT}
    COMMAND ${CMAKE_COMMAND}
            -DXMLSEC1=${ZNT_XMLSEC1} -DINPUT=${A_INPUT} -DOUTPUT=${A_OUTPUT} -DKEY=${A_KEY}
            -DTEMPLATE=${_template} "-DNODE_XPATH=${A_NODE_XPATH}" "-DXMLSEC_ARGS=${_args}"
            -P ${CMAKE_SOURCE_DIR}/cmake/ZNTSignXml.cmake
    DEPENDS ${A_INPUT} ${A_KEY} ${CMAKE_SOURCE_DIR}/cmake/ZNTSignXml.cmake
    COMMENT "Signing ${A_OUTPUT}"
    VERBATIM)
  add_custom_target(${A_TARGET} ALL DEPENDS ${A_OUTPUT})
endfunction()

function(znt_certificate_table)
  cmake_parse_arguments(A "" "OUTPUT;HEADER" "CERTIFICATES" ${ARGN})
  string(REPLACE ";" "|" _certs "${A_CERTIFICATES}")
  add_custom_command(
    OUTPUT ${A_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOPENSSL=${ZNT_OPENSSL} -DOUTPUT=${A_OUTPUT} -DHEADER=${A_HEADER}
            "-DCERTIFICATES=${_certs}" -P ${CMAKE_SOURCE_DIR}/cmake/ZNTCertificateTable.cmake
    DEPENDS ${A_CERTIFICATES} ${CMAKE_SOURCE_DIR}/cmake/ZNTCertificateTable.cmake
    COMMENT "Building the certificate table ${A_OUTPUT}"
    VERBATIM)
endfunction()
