# The chain, latency and alignment tests and the chain benchmark run the
# built processing library (and the probe library beside it) on real signals.
foreach(_t znt_engine_ZNTAPOProcessChainTest znt_engine_ZNTAPOProcessChainSettingsTest
           znt_engine_ZNTAPOLatencyCalculatorTest znt_engine_ZNTAPOChainAlignmentTest
           znt_engine_ZNTAPOProcessChainBenchmark)
  if(TARGET ${_t})
    add_dependencies(${_t} znttech)
    if(ZNT_TESTS)
      add_dependencies(${_t} znttech_probe)
    endif()
  endif()
endforeach()
