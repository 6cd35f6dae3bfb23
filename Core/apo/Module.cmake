# The system's module: the in-process COM server the audio engine loads,
# named as the platform names it ("ZNT_APO_Tovan.dll") and placed in bin/
# beside the processing library and the tools. It exports its entry point and
# the four server calls, and nothing else (module/exports.map); its own
# references bind to its own definitions.
file(GLOB _znt_module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/module/*.cpp)
set(_znt_exports ${CMAKE_CURRENT_SOURCE_DIR}/module/exports.map)
add_library(znt_apo_module SHARED ${_znt_module_sources})
target_compile_options(znt_apo_module PRIVATE ${ZNT_WARNINGS})
target_link_libraries(znt_apo_module PRIVATE znt_apo znt_platform)
target_link_options(znt_apo_module PRIVATE -Wl,--version-script=${_znt_exports} -Wl,-Bsymbolic)
set_target_properties(znt_apo_module PROPERTIES
  PREFIX "" SUFFIX "" OUTPUT_NAME "ZNT_APO_Tovan.dll"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  LINK_DEPENDS ${_znt_exports})

foreach(_t znt_apo_ZNTAPOModuleTest znt_apo_ZNTAPOActivationTest)
  if(TARGET ${_t})
    add_dependencies(${_t} znt_apo_module)
  endif()
endforeach()
if(TARGET znt_apo_ZNTAPOModuleTest)
  target_compile_definitions(znt_apo_ZNTAPOModuleTest PRIVATE "ZNT_NM=\"${CMAKE_NM}\"")
endif()
