# The process manager's tests and benchmark load configurations of their own
# (tests/manager/*.xml), signed at build time with the development identity,
# and run the built processing library and the probe library beside it.
set(_manager_configs ${CMAKE_BINARY_DIR}/manager_configs)
set(_manager_signed "")
foreach(_config gain probe pipe metering nomode oneside duck sidegain bench latency_short latency_long)
  znt_sign_xml(TARGET znt_manager_config_${_config}
               INPUT ${CMAKE_CURRENT_SOURCE_DIR}/tests/manager/${_config}.xml
               OUTPUT ${_manager_configs}/${_config}.xml)
  list(APPEND _manager_signed znt_manager_config_${_config})
endforeach()

foreach(_t znt_engine_ZNTAPOProcessManagerTest znt_engine_ZNTAPOProcessManagerPipeTest
           znt_engine_ZNTAPOProcessManagerSidechainTest
           znt_engine_ZNTAPOProcessManagerLatencyTest
           znt_engine_ZNTAPOProcessManagerBenchmark znt_engine_ZNTAPOEndpointScaleBenchmark)
  if(TARGET ${_t})
    add_dependencies(${_t} ${_manager_signed} znttech)
    if(ZNT_TESTS)
      add_dependencies(${_t} znttech_probe)
    endif()
    target_compile_definitions(${_t} PRIVATE
      "ZNT_MANAGER_CONFIGS=\"${_manager_configs}\""
      "ZNT_MANAGER_UNSIGNED_CONFIGS=\"${CMAKE_CURRENT_SOURCE_DIR}/tests/manager\"")
  endif()
endforeach()
