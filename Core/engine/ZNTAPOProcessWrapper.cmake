# The wrapper and loader tests load the built processing library and the
# misbehaving ones that sit beside it under bin/testlibs.
foreach(_t znt_engine_ZNTAPOProcessWrapperTest znt_engine_ZNTAPOProcessLibraryTest)
  if(TARGET ${_t})
    add_dependencies(${_t} znttech znttech_probe znttech_partial)
  endif()
endforeach()
