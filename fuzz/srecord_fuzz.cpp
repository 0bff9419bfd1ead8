// SPDX-License-Identifier: MIT
// Firmware files come from a folder anyone may have written to; no text may
// crash the S-record reader or make it read or allocate beyond what the text
// brought. What it accepts must be sorted, free of overlaps, and written
// back as S-records must read as the very same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "firmware/srecord.h"

using namespace kestrel::firmware;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SrecordFile file = read_srecords(text);
    if (!file) {
        if (file.error().what.empty()) std::abort();
        return 0;
    }
    const auto& records = file.records();
    std::size_t total = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].bytes.empty()) std::abort();
        if (i > 0 && records[i - 1].end() > records[i].address) std::abort();
        total += records[i].bytes.size();
    }
    if (total > size / 2) std::abort();  // two digits make a byte

    const SrecordFile again = read_srecords(write_srecords(records));
    if (!again || again.records() != records) std::abort();
    return 0;
}
