# Configurations signed at build time with the development identity, for the
# signature fuzz target (its seeds: the check answers "trusted" only for
# them and what is derived from them) and the configuration tests. The
# directory is ZNT_SIGNED_SEED_DIR; fuzz/signed/ holds the unsigned sources.
set(ZNT_SIGNED_SEED_DIR ${CMAKE_BINARY_DIR}/signed_seeds CACHE INTERNAL "")
set(_seed_targets "")
foreach(_seed modes)
  znt_sign_xml(TARGET znt_signed_seed_${_seed}
               INPUT ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/signed/${_seed}.xml
               OUTPUT ${ZNT_SIGNED_SEED_DIR}/${_seed}.xml)
  list(APPEND _seed_targets znt_signed_seed_${_seed})
endforeach()
znt_sign_xml(TARGET znt_signed_seed_sample
             INPUT ${CMAKE_CURRENT_SOURCE_DIR}/config/znt_apo_config.xml
             OUTPUT ${ZNT_SIGNED_SEED_DIR}/sample.xml)
list(APPEND _seed_targets znt_signed_seed_sample)

foreach(_user znt_engine_SignatureCheckFuzzer znt_engine_ZNTAPOConfigurationFileTest)
  if(TARGET ${_user})
    add_dependencies(${_user} ${_seed_targets})
    target_compile_definitions(${_user} PRIVATE ZNT_SIGNED_SEEDS="${ZNT_SIGNED_SEED_DIR}")
  endif()
endforeach()
