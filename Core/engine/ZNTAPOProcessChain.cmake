# The chain, latency and alignment tests run the built processing library
# (and the probe library beside it) on real signals.
foreach(_t znt_engine_ZNTAPOProcessChainTest znt_engine_ZNTAPOProcessChainSettingsTest
           znt_engine_ZNTAPOLatencyCalculatorTest znt_engine_ZNTAPOChainAlignmentTest
           znt_engine_ZNTAPOProcessChainBenchmark)
  if(TARGET ${_t})
    add_dependencies(${_t} znttech znttech_probe)
  endif()
endforeach()
