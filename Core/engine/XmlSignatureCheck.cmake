# The trusted-certificate table of the configuration signature check, built
# from ZNT_TRUSTED_CERTIFICATES (see cmake/ZNTSigning.cmake) into a library of
# its own. The check's test links a table of its own in front of it: the
# development certificate and the test identities of slots 2 and 3.
znt_certificate_table(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/TrustedCertificates.cpp
  HEADER Core/engine/ZNTTrustedCertificateTable.h
  CERTIFICATES ${ZNT_TRUSTED_CERTIFICATE_FILES})
znt_add_library(znt_engine_trusted_certificates
  SOURCES ${CMAKE_CURRENT_BINARY_DIR}/TrustedCertificates.cpp)
target_link_libraries(znt_engine PUBLIC znt_engine_trusted_certificates znt_platform_file)

foreach(_test znt_engine_XmlSignatureCheckTest znt_engine_TrustedCertificatesTest
              znt_engine_XmlSignatureCacheThreadsTest)
  if(TARGET ${_test})
    add_dependencies(${_test} znt_signature_fixtures)
    target_compile_definitions(${_test} PRIVATE
      ZNT_SIGNATURE_FIXTURES="${ZNT_SIGNATURE_FIXTURE_DIR}")
  endif()
endforeach()
if(TARGET znt_engine_TrustedCertificatesTest AND NOT ZNT_TRUSTED_CERTIFICATES)
  target_compile_definitions(znt_engine_TrustedCertificatesTest PRIVATE ZNT_DEFAULT_TRUST)
endif()
if(TARGET znt_engine_XmlSignatureCheckTest)
  znt_make_signing_identity(test_slot2)
  znt_make_signing_identity(test_slot3)
  znt_certificate_table(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/TestTrustedCertificates.cpp
    HEADER Core/engine/ZNTTrustedCertificateTable.h
    CERTIFICATES ${ZNT_DEV_SIGNING_CERTIFICATE} ${ZNT_SIGNING_CERTIFICATE_test_slot2}
                 ${ZNT_SIGNING_CERTIFICATE_test_slot3})
  target_sources(znt_engine_XmlSignatureCheckTest PRIVATE
    ${CMAKE_CURRENT_BINARY_DIR}/TestTrustedCertificates.cpp)
endif()
