# Precompiled headers. JSON (nlohmann), gtkmm and GoogleTest take seconds to parse, longer than
# many of our files take to compile, and nearly every file of the targets below includes them:
# each target now parses them once instead of once per file. Only library headers are listed,
# never ours, so that editing our headers rebuilds no precompiled one. MORVAK_PCH=OFF builds
# without them, e.g. to find a file that lacks an include the precompiled headers would hide.

option(MORVAK_PCH "Precompile the library headers that most files include" ON)

set(MORVAK_PCH_JSON <nlohmann/json.hpp> <filesystem> <functional> <memory> <optional> <string>
                    <vector>)
set(MORVAK_PCH_GTK <gtkmm.h> ${MORVAK_PCH_JSON})
set(MORVAK_PCH_TEST <gtest/gtest.h> ${MORVAK_PCH_JSON})

function(morvak_precompile target)
  if(NOT MORVAK_PCH OR NOT TARGET ${target})
    return()
  endif()
  set(headers "")
  foreach(header IN LISTS ARGN)
    # C++ only: the UI library also compiles generated C. The closing ">" of <header> would end
    # the condition, hence $<ANGLE-R>.
    string(REGEX REPLACE ">$" "$<ANGLE-R>" header "${header}")
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  # GCC before 13 drops the `#pragma GCC diagnostic` states of a precompiled header, among them
  # libstdc++'s own silencing (bits/char_traits.h) of three false positives in std::string's
  # inlined copies, which `std::string("a") + b` then shows. The same three are silenced here.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
  endif()
  # ccache takes no compile that reads a precompiled header unless told that the header's macros
  # and time stamps may be trusted.
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(launcher MATCHES "ccache" AND NOT launcher MATCHES "CCACHE_SLOPPINESS")
    set(sloppiness pch_defines,time_macros)
    if(DEFINED ENV{CCACHE_SLOPPINESS})
      string(PREPEND sloppiness "$ENV{CCACHE_SLOPPINESS},")
    endif()
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=${sloppiness};${launcher}")
  endif()
endfunction()

# Only where it pays: the libraries below the UI have few files each, most of them light, and a
# precompiled header (one to two hundred megabytes to load into every compile) cost them more
# than it saved in a measured build.
morvak_precompile(morvak_ui ${MORVAK_PCH_GTK})
morvak_precompile(unit_tests ${MORVAK_PCH_TEST})
morvak_precompile(integration_tests ${MORVAK_PCH_TEST})
morvak_precompile(gui_tests <gtkmm.h> ${MORVAK_PCH_TEST})
