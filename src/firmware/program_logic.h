// SPDX-License-Identifier: MIT
#pragma once

// The programmable logic device of the Wayfinder probes that carry one is
// rewritten from the same S-record file as their firmware. Each logic family
// has a programmer behind one interface; the steps run in a fixed order and
// the first that fails ends the update with its own text.

#include <cstdint>
#include <span>
#include <vector>

#include "firmware/srecord.h"
#include "firmware/update_progress.h"
#include "link/link_protocol.h"

namespace kestrel::firmware {

class TCPLD_programmer {
public:
    virtual ~TCPLD_programmer() = default;
    virtual bool InitializeLogic() = 0;
    virtual bool EraseLogic() = 0;
    virtual bool ProgramLogic() = 0;
    virtual bool VerifyLogic() = 0;
    virtual bool FinalizeLogic() = 0;
    virtual bool ContainsValidProgramData() const = 0;
};

// Where a logic image sits in the firmware file, and how large it is.
struct LogicImageLayout {
    std::uint32_t address = 0;
    std::uint32_t bytes = 0;
};
inline constexpr LogicImageLayout k_max_ii_layout{0x1000000, 0x3A00};
inline constexpr LogicImageLayout k_max_10_layout{0x2000000, 0x4E800};

// The logic image out of the records: bytes no record covers stay 0, and
// `present` says whether any record fell inside.
struct LogicImage {
    std::vector<std::uint8_t> bytes;
    bool present = false;
};
LogicImage extract_logic_image(std::span<const DataRecord> records, const LogicImageLayout& layout);

// Logic type 0 and 1 are the two variants of the older device family, 2 the
// newer family; any other is refused.
bool program_logic(link::Link& link, int logic_type, std::span<const DataRecord> records, UpdateProgress& progress);

}  // namespace kestrel::firmware
