# The configuration of the effects-list tests, signed at build time by the
# development identity (trusted) and by an identity the module does not
# trust; the unsigned source is the third form.
if(TARGET znt_apo_ZNTAPOEffectsListTest)
  set(_dir ${CMAKE_BINARY_DIR}/apo_fixtures)
  set(_source ${CMAKE_CURRENT_SOURCE_DIR}/tests/config/effects_config.xml)
  znt_make_signing_identity(untrusted)
  znt_sign_xml(TARGET znt_apo_effects_config INPUT ${_source} OUTPUT ${_dir}/effects_config.xml)
  znt_sign_xml(TARGET znt_apo_untrusted_effects_config INPUT ${_source}
               OUTPUT ${_dir}/untrusted_effects_config.xml KEY ${ZNT_SIGNING_KEY_untrusted})
  add_dependencies(znt_apo_ZNTAPOEffectsListTest znt_apo_effects_config
                   znt_apo_untrusted_effects_config)
  target_compile_definitions(znt_apo_ZNTAPOEffectsListTest PRIVATE
    "ZNT_EFFECTS_CONFIG=\"${_dir}/effects_config.xml\""
    "ZNT_UNTRUSTED_EFFECTS_CONFIG=\"${_dir}/untrusted_effects_config.xml\""
    "ZNT_UNSIGNED_EFFECTS_CONFIG=\"${_source}\"")
endif()
