# SPDX-License-Identifier: MIT
# Compares the dynamic symbols a library defines with the functions its header declares.
# -DLIBRARY, -DHEADER; -DDECLARATION: the regular expression that finds a
# declaration up to its "(" (default: the SDK's KESTREL_API ones); -DCOUNT:
# how many the header must declare (default: any number).
if(NOT DEFINED DECLARATION)
  set(DECLARATION "KESTREL_API [^;(]*[ *]([A-Za-z_0-9]+)\\(")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/exported_functions.cmake)
read_exported_functions(${LIBRARY} exported)

file(READ ${HEADER} header)
string(REGEX MATCHALL "${DECLARATION}" declarations "${header}")
set(declared)
foreach(declaration ${declarations})
  string(REGEX REPLACE ".*[ *]([A-Za-z_0-9]+)\\($" "\\1" name "${declaration}")
  list(APPEND declared ${name})
endforeach()

list(SORT declared)
list(LENGTH declared declared_count)
if(NOT exported STREQUAL declared OR declared_count EQUAL 0)
  message(FATAL_ERROR "exports differ from the header\nexported: ${exported}\ndeclared: ${declared}")
endif()
if(DEFINED COUNT AND NOT declared_count EQUAL COUNT)
  message(FATAL_ERROR "the header declares ${declared_count} functions, not ${COUNT}")
endif()
message(STATUS "${declared_count} exports match the header")
