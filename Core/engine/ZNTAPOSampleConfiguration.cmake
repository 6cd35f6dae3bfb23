# The sample configuration (config/znt_apo_config.xml), signed at build time
# with the development identity; ZNT_SAMPLE_CONFIG names the signed file for
# the demonstration host and the tests. The configuration tests also get the
# same file signed by an identity the module does not trust.
set(ZNT_SAMPLE_CONFIG ${CMAKE_BINARY_DIR}/config/znt_apo_config.xml CACHE INTERNAL
    "The signed sample configuration")
znt_sign_xml(TARGET znt_sample_config
             INPUT ${CMAKE_CURRENT_SOURCE_DIR}/config/znt_apo_config.xml
             OUTPUT ${ZNT_SAMPLE_CONFIG})

if(TARGET znt_engine_ZNTAPOConfigurationFileTest)
  znt_make_signing_identity(untrusted)
  set(_untrusted ${CMAKE_BINARY_DIR}/config/untrusted_config.xml)
  znt_sign_xml(TARGET znt_untrusted_sample_config
               INPUT ${CMAKE_CURRENT_SOURCE_DIR}/config/znt_apo_config.xml
               OUTPUT ${_untrusted}
               KEY ${ZNT_SIGNING_KEY_untrusted})
  add_dependencies(znt_engine_ZNTAPOConfigurationFileTest znt_sample_config znt_untrusted_sample_config)
  target_compile_definitions(znt_engine_ZNTAPOConfigurationFileTest PRIVATE
    "ZNT_SAMPLE_CONFIG=\"${ZNT_SAMPLE_CONFIG}\""
    "ZNT_UNTRUSTED_SAMPLE_CONFIG=\"${_untrusted}\""
    "ZNT_UNSIGNED_SAMPLE_CONFIG=\"${CMAKE_CURRENT_SOURCE_DIR}/config/znt_apo_config.xml\"")
endif()
