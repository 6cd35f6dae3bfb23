# Signed test documents, made at build time with the xmlsec1 command from the
# small files in fixtures/. The identities of slots 2 and 3 and an untrusted
# one are made in the build tree like the development identity; the
# certificates are also written in DER. Users of the fixtures depend on the
# target znt_signature_fixtures and find them in ZNT_SIGNATURE_FIXTURE_DIR.

set(ZNT_SIGNATURE_FIXTURE_DIR ${CMAKE_BINARY_DIR}/signature_fixtures CACHE INTERNAL "")
set(_dir ${ZNT_SIGNATURE_FIXTURE_DIR})
set(_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures)
file(MAKE_DIRECTORY ${_dir})

znt_make_signing_identity(test_slot2)
znt_make_signing_identity(test_slot3)
znt_make_signing_identity(untrusted)
set(_keys_development ${ZNT_DEV_SIGNING_KEY})
set(_keys_slot2 ${ZNT_SIGNING_KEY_test_slot2})
set(_keys_slot3 ${ZNT_SIGNING_KEY_test_slot3})
set(_keys_untrusted ${ZNT_SIGNING_KEY_untrusted})

set(_outputs "")
foreach(_name development test_slot2 test_slot3 untrusted)
  add_custom_command(
    OUTPUT ${_dir}/${_name}.cert.der
    COMMAND ${ZNT_OPENSSL} x509 -in ${ZNT_SIGNING_CERTIFICATE_${_name}} -outform DER
            -out ${_dir}/${_name}.cert.der
    DEPENDS ${ZNT_SIGNING_CERTIFICATE_${_name}}
    VERBATIM)
  list(APPEND _outputs ${_dir}/${_name}.cert.der)
endforeach()
configure_file(${_src}/config.xml ${_dir}/unsigned.xml COPYONLY)

set(_targets "")
macro(_znt_fixture name)
  znt_sign_xml(TARGET znt_fixture_${name} OUTPUT ${_dir}/${name}.xml ${ARGN})
  list(APPEND _targets znt_fixture_${name})
endmacro()

# A whole-document signature by each slot's key and by an untrusted one.
_znt_fixture(slot1 INPUT ${_src}/config.xml KEY ${_keys_development})
_znt_fixture(slot2 INPUT ${_src}/config.xml KEY ${_keys_slot2})
_znt_fixture(slot3 INPUT ${_src}/config.xml KEY ${_keys_slot3})
_znt_fixture(untrusted INPUT ${_src}/config.xml KEY ${_keys_untrusted})

# Two signatures: the one signed last is valid, the other no longer matches.
set(_first "(//*[local-name()='Signature'])[1]")
set(_second "(//*[local-name()='Signature'])[2]")
_znt_fixture(first-untrusted-step INPUT ${_src}/two-signatures.template.xml TEMPLATE
             KEY ${_keys_untrusted} NODE_XPATH ${_first})
_znt_fixture(first-untrusted INPUT ${_dir}/first-untrusted-step.xml TEMPLATE
             KEY ${_keys_development} NODE_XPATH ${_second})
_znt_fixture(second-untrusted-step INPUT ${_src}/two-signatures.template.xml TEMPLATE
             KEY ${_keys_untrusted} NODE_XPATH ${_second})
_znt_fixture(second-untrusted INPUT ${_dir}/second-untrusted-step.xml TEMPLATE
             KEY ${_keys_development} NODE_XPATH ${_first})

# Signatures that are valid as such but do not cover the whole document in
# the one allowed way.
_znt_fixture(one-element INPUT ${_src}/one-element.template.xml TEMPLATE
             KEY ${_keys_development} XMLSEC_ARGS --id-attr:Id operating_mode)
_znt_fixture(two-references INPUT ${_src}/two-references.template.xml TEMPLATE
             KEY ${_keys_development} XMLSEC_ARGS --id-attr:Id operating_mode)
_znt_fixture(filter-transform INPUT ${_src}/filter-transform.template.xml TEMPLATE
             KEY ${_keys_development})
set(ZNT_EXTERNAL_FILE ${_src}/external.txt)
configure_file(${_src}/external-uri.template.xml.in ${_dir}/external-uri.template.xml @ONLY)
_znt_fixture(external-uri INPUT ${_dir}/external-uri.template.xml TEMPLATE
             KEY ${_keys_development} XMLSEC_ARGS --enabled-reference-uris local)

add_custom_target(znt_signature_fixtures DEPENDS ${_outputs})
add_dependencies(znt_signature_fixtures ${_targets})
