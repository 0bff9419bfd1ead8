// SPDX-License-Identifier: MIT
#pragma once

// The page's files, built into the binary from station/page.

#include <cstddef>
#include <string_view>
#include <vector>

namespace kestrel::station {

struct PageFile {
    const char* name;  // the file name, without a folder
    const unsigned char* data;
    std::size_t size;

    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

const std::vector<PageFile>& page_files();

}  // namespace kestrel::station
