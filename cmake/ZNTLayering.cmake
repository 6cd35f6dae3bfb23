# The layering of the project, as a table the build checks every include line
# against (cmake/ZNTCheckLayering.cmake). A unit is a top folder with its first
# subfolder (Core/audio, Tools/regtool), except that all of Platform/ is one
# unit. A unit may include its own headers and those of the units listed for
# it; "*" stands for any subfolder.
#
# Beyond the table:
#   - a "testing" folder (shared test support: Platform/testing,
#     Core/<layer>/testing) may be included only from test code, that is a
#     file below a tests/, bench/, fuzz/ or testing/ folder;
#   - a "tests" folder is private to the tests of its own unit;
#   - <ZNTTechProcess.h> and the other headers of ProcessingLibrary/include
#     are the processing library's outside interface and count as the unit
#     ProcessingLibrary/include.
set(ZNT_LAYERING
  "Platform="
  "ProcessingLibrary/include="
  "ProcessingLibrary/*=Platform ProcessingLibrary/include"
  "Core/settings=Platform ProcessingLibrary/include"
  "Core/audio=Platform ProcessingLibrary/include Core/settings"
  "Core/engine=Platform ProcessingLibrary/include Core/settings Core/audio"
  "Core/apo=Platform ProcessingLibrary/include Core/settings Core/audio Core/engine"
  "Tools/common=Platform ProcessingLibrary/include Core/settings Core/audio Core/engine Core/apo"
  "Tools/apohost=Platform ProcessingLibrary/include Core/settings Core/audio Core/engine Core/apo Tools/common Tools/apoctl"
  "Tools/*=Platform ProcessingLibrary/include Core/settings Core/audio Core/engine Core/apo Tools/common"
)

# The files whose include lines are checked, below `root`, into `out`.
function(znt_layering_globs root out)
  set(_globs)
  foreach(_top Core Platform ProcessingLibrary Tools)
    foreach(_ext h hpp cpp cc inc)
      list(APPEND _globs ${root}/${_top}/*.${_ext})
    endforeach()
  endforeach()
  set(${out} ${_globs} PARENT_SCOPE)
endfunction()
