# The APO object tests and benchmark run the process manager on the signed
# configurations of its own tests and on the built processing library.
foreach(_t znt_apo_ZNTAPORenderObjectTest znt_apo_ZNTAPOCaptureObjectTest
           znt_apo_ZNTAPOFormatNegotiationTest znt_apo_ApoObjectBenchmark)
  if(TARGET ${_t})
    add_dependencies(${_t} znt_manager_config_gain znt_manager_config_pipe znttech)
    target_compile_definitions(${_t} PRIVATE
      "ZNT_APO_TEST_CONFIGS=\"${CMAKE_BINARY_DIR}/manager_configs\"")
  endif()
endforeach()
