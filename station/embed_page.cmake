# SPDX-License-Identifier: MIT
# Writes the page's files as byte arrays into one C++ source (cmake -P, with
# OUTPUT and FILES), so that the station serves them from its own binary.
set(body "")
set(table "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file_${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Generated from station/page by embed_page.cmake; do not edit.
#include \"page_files.h\"

namespace kestrel::station {
namespace {
${body}}  // namespace

const std::vector<PageFile>& page_files() {
    static const std::vector<PageFile> files = {
${table}    };
    return files;
}

}  // namespace kestrel::station
")
# Only a change of content rebuilds the station.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
