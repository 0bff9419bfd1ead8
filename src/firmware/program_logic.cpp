// SPDX-License-Identifier: MIT
#include "firmware/program_logic.h"

#include <algorithm>
#include <memory>

#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::firmware {

namespace {

// The JTAG sequences that erase, program and verify these devices are not
// available to this library, so a programmer holds its image and refuses to
// start rather than send anything that could leave the device half-written.
class UnavailableLogicProgrammer final : public TCPLD_programmer {
public:
    // The image is taken from the records once, at construction, using the layout the logic type
    // chose.
    UnavailableLogicProgrammer(std::span<const DataRecord> records, const LogicImageLayout& layout)
        : image_(extract_logic_image(records, layout)) {}

    bool InitializeLogic() override {
        KESTREL_TRACE("Logic programming sequences are not available in this library");
        return false;
    }
    bool EraseLogic() override { return false; }
    bool ProgramLogic() override { return false; }
    bool VerifyLogic() override { return false; }
    bool FinalizeLogic() override { return false; }
    // True when any record overlapped the layout, even though every step refuses to run.
    bool ContainsValidProgramData() const override { return image_.present; }

private:
    LogicImage image_;
};

// Types 0 and 1 use k_max_ii_layout, type 2 k_max_10_layout; any other type gives null, which
// program_logic reports as unknown.
std::unique_ptr<TCPLD_programmer> programmer_for(int logic_type, std::span<const DataRecord> records) {
    switch (logic_type) {
        case 0:
        case 1: return std::make_unique<UnavailableLogicProgrammer>(records, k_max_ii_layout);
        case 2: return std::make_unique<UnavailableLogicProgrammer>(records, k_max_10_layout);
        default: return nullptr;
    }
}

struct Step {
    // Called through the programmer object, so one table drives every step.
    bool (TCPLD_programmer::*run)();
    const char* announcement;  // nullptr: the step says nothing before it runs
    const char* failure;
};

// Run in this order; the first failing step has its failure text said and the rest are skipped, so
// with this programmer the first step, which always refuses, is the only one tried.
constexpr Step k_steps[] = {
    {&TCPLD_programmer::InitializeLogic, nullptr, "Failed initializing logic"},
    {&TCPLD_programmer::EraseLogic, "Erasing Logic ...", "Failed erasing logic"},
    {&TCPLD_programmer::ProgramLogic, "Programming Logic Arrays (can take up to 30 seconds)...",
     "Failed programming logic"},
    {&TCPLD_programmer::VerifyLogic, "Verifying Logic Arrays (can take up to 30 seconds)...", "Failed verifying logic"},
    {&TCPLD_programmer::FinalizeLogic, "Finalizing Logic", "Failed finalizing logic"},
};

}  // namespace

// Copies each record's overlap with the layout window into a zero-filled buffer; e.g. window
// 0x1000 to 0x1100 and a 0x100-byte record at 0xF80 copy 0x80 bytes from record offset 0x80 to
// image offset 0. Later records overwrite earlier ones where they overlap.
LogicImage extract_logic_image(std::span<const DataRecord> records, const LogicImageLayout& layout) {
    LogicImage image;
    image.bytes.assign(layout.bytes, 0);
    const std::uint64_t first = layout.address;
    const std::uint64_t end = first + layout.bytes;
    for (const DataRecord& record : records) {
        const std::uint64_t from = std::max<std::uint64_t>(record.address, first);
        const std::uint64_t to = std::min<std::uint64_t>(record.end(), end);
        // Records wholly outside the window add nothing and leave present unchanged.
        if (from >= to) continue;
        image.present = true;
        std::copy_n(record.bytes.begin() + static_cast<std::ptrdiff_t>(from - record.address), to - from,
                    image.bytes.begin() + static_cast<std::ptrdiff_t>(from - first));
    }
    return image;
}

bool program_logic(link::Link&, int logic_type, std::span<const DataRecord> records, UpdateProgress& progress) {
    progress.say("Updating Wayfinder QX Logic, please wait ...");
    const std::unique_ptr<TCPLD_programmer> programmer = programmer_for(logic_type, records);
    if (!programmer) {
        progress.say("Error: Unknown Logic Type");
        return false;
    }
    for (const Step& step : k_steps) {
        if (step.announcement) progress.say(step.announcement);
        // The step's member function is called on the chosen programmer; false stops the sequence.
        if (!((*programmer).*step.run)()) {
            progress.say(step.failure);
            return false;
        }
    }
    progress.say("Success.");
    return true;
}

}  // namespace kestrel::firmware
