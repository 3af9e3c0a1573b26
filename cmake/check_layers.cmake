# Run as `cmake -DVELNAR_SOURCE_DIR=<tree> -P cmake/check_layers.cmake` (the
# test velnar_layers): fails when a file under node/shared includes a header of
# node/config, node/app, node/api or desktop, or when the includes of the
# modules' own files (tests and testing/ helpers left out) form a loop between
# module folders (each folder with a CMakeLists.txt is one module).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
if(NOT VELNAR_SOURCE_DIR)
  message(FATAL_ERROR "Pass -DVELNAR_SOURCE_DIR=<source tree>.")
endif()
set(root ${VELNAR_SOURCE_DIR})

set(failures "")
file(GLOB_RECURSE shared RELATIVE ${root} ${root}/node/shared/*.hpp ${root}/node/shared/*.cpp)
foreach(file IN LISTS shared)
  file(STRINGS ${root}/${file} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](node/(config|app|api)|desktop)/")
  foreach(hit IN LISTS hits)
    string(STRIP "${hit}" hit)
    string(APPEND failures "  ${file}: ${hit}\n")
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "The shared layer includes the node's own layers:\n${failures}"
    "node/shared must not depend on node/config, node/app, node/api or desktop: give the integration a "
    "settings struct of its own, filled where the node builds it.")
endif()

# The module folder of a file or folder: its nearest folder with a CMakeLists.txt.
function(module_of path out)
  get_filename_component(dir ${path} DIRECTORY)
  while(dir AND NOT EXISTS ${root}/${dir}/CMakeLists.txt)
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${root} ${root}/core/*.hpp ${root}/core/*.cpp ${root}/codec/*.hpp
  ${root}/codec/*.cpp ${root}/signal/*.hpp ${root}/signal/*.cpp ${root}/node/*.hpp ${root}/node/*.cpp
  ${root}/desktop/*.hpp ${root}/desktop/*.cpp ${root}/tools/*.hpp ${root}/tools/*.cpp)
set(modules "")
foreach(file IN LISTS sources)
  if(file MATCHES "_test\\.cpp$" OR file MATCHES "/testing/" OR file MATCHES "node_modules/")
    continue()
  endif()
  module_of(${file} from)
  if(NOT from)
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${from}" from_id)
  if(NOT from_id IN_LIST modules)
    list(APPEND modules ${from_id})
    set(name_${from_id} ${from})
  endif()
  file(STRINGS ${root}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    if(NOT EXISTS ${root}/${header})
      continue()
    endif()
    module_of(${header} to)
    if(to AND NOT to STREQUAL from)
      string(MAKE_C_IDENTIFIER "${to}" to_id)
      if(NOT to_id IN_LIST edges_${from_id})
        list(APPEND edges_${from_id} ${to_id})
      endif()
    endif()
  endforeach()
endforeach()
velnar_fail_on_loops("These module folders include each other's headers in a loop (each with the ones of its loop \
it includes)" ${modules})
