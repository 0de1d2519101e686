# Fails when a source file includes a header of a layer above its own, or of a layer it may not
# see. The libraries' link lines catch only an upward include whose symbols are used; this also
# catches one that merely compiles.
#   cmake -DSOURCE_DIR=<src folder> [-DSTAMP=<file to touch on success>] -P check_layers.cmake

cmake_minimum_required(VERSION 3.22)

# What each layer may include besides itself.
set(below_platform "")
set(below_store platform)
set(below_backends store platform)
set(below_net backends store platform)
set(below_upload backends store platform)
set(below_desktop platform)
set(below_session upload backends store platform desktop)
set(below_ui session upload backends store platform desktop)
set(below_app ui session upload backends store platform desktop)
set(layers platform store backends net upload desktop session ui app)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers.cmake: SOURCE_DIR is not set")
endif()

set(faults "")
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" layer "${file}")
  if(NOT layer IN_LIST layers)
    list(APPEND faults "${file}: the folder ${layer}/ is no layer")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^/\"]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^/\"]+)/.*" "\\1" target "${line}")
    if(NOT target STREQUAL layer AND NOT target IN_LIST below_${layer})
      list(APPEND faults "${file}: ${layer}/ may not include ${target}/ (${line})")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes that cross the layers:\n  ${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
