# SPDX-License-Identifier: MIT
# The USB driver companion exports exactly the names of its version script,
# -DCOUNT of them, all functions, and among them every name the transport
# binds (the quoted identifiers of -DBINDER).
# -DLIBRARY, -DMAP, -DBINDER, -DCOUNT.
cmake_policy(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/../sdk/exported_functions.cmake)
read_exported_functions(${LIBRARY} exported)

file(READ ${MAP} map)
# A ";" would split CMake lists, so the script's terminators become blanks first.
string(REPLACE ";" " " map "${map}")
string(REGEX MATCHALL "\n    [A-Za-z_0-9]+ " listed "${map}")
list(TRANSFORM listed STRIP)
list(SORT listed)
list(LENGTH listed listed_count)
if(NOT exported STREQUAL listed OR NOT listed_count EQUAL COUNT)
  message(FATAL_ERROR "exports differ from the ${COUNT} names of the version script\n"
                      "exported: ${exported}\nlisted: ${listed}")
endif()

file(READ ${BINDER} binder)
string(REGEX MATCHALL "\"[A-Za-z_][A-Za-z_0-9]*\"" bound "${binder}")
list(TRANSFORM bound REPLACE "\"" "")
list(LENGTH bound bound_count)
if(bound_count EQUAL 0)
  message(FATAL_ERROR "no bound names found in ${BINDER}")
endif()
foreach(name ${bound})
  if(NOT name IN_LIST exported)
    message(FATAL_ERROR "the transport binds ${name}, which the companion does not export")
  endif()
endforeach()
message(STATUS "${listed_count} exports match the version script and cover the ${bound_count} bound names")
