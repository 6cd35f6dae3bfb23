# The shared object through which the tests watch the module's static
# initialiser of the instance limit run at load.
if(ZNT_TESTS)
  add_library(znt_apo_bypass_probe SHARED
    ${CMAKE_CURRENT_SOURCE_DIR}/module/ZNTAPOBypassCountInit.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/BypassProbeLibrary.cpp)
  target_compile_options(znt_apo_bypass_probe PRIVATE ${ZNT_WARNINGS})
  target_link_libraries(znt_apo_bypass_probe PRIVATE znt_apo)
  # Its own references bind to its own definitions, never to the loader's.
  target_link_options(znt_apo_bypass_probe PRIVATE -Wl,-Bsymbolic)
  set_target_properties(znt_apo_bypass_probe PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME "bypassprobe.dll"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  add_dependencies(znt_apo_ZNTAPORenderRealTimeTest znt_apo_bypass_probe)
endif()
