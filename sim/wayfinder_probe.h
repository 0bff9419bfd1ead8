// SPDX-License-Identifier: MIT
#pragma once

// A Wayfinder debug probe of the older kind, as the SDK meets it behind the
// WinDriver USB transport: every host frame carries one link command, which
// the probe acknowledges with 0xEE followed by its reply bytes. It holds a
// 64 KB address space with two firmware blocks: the updated image that the
// host may rewrite (0x4000..0x7FFF, reached through host flash addresses
// 0xF8000..0xFBFFF) and the factory image (0xC000..0xFFFF), which is never
// written. Used on the simulator's I/O thread, under its lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrel::sim {

struct WayfinderProbeConfig {
    // Word 3 of the identity text: the name the host opens the probe by.
    std::string serial = "WF0001";
    // Word 2 of the identity text: how the host classifies the probe.
    std::string model = "USB-WF-12 ARM";
    // "<digit>.<digit><digit>"; empty leaves that block erased (no checksum).
    std::string updated_version = "1.27";
    std::string factory_version = "1.20";
};

// What the probe's fault switches ask of it (counts are consumed).
struct WayfinderProbeFaults {
    int* erase_fail = nullptr;    // sector erases that answer status 1
    int* program_fail = nullptr;  // program requests that answer status 1
};

class WayfinderProbe {
public:
    static constexpr std::size_t k_memory_bytes = 0x10000;
    static constexpr std::uint16_t k_updated_block = 0x4000;
    static constexpr std::uint16_t k_factory_block = 0xC000;
    static constexpr std::size_t k_block_bytes = 0x4000;
    static constexpr std::uint32_t k_flash_base = 0xF8000;  // host address of the updated block
    static constexpr std::uint8_t k_checksum_key = 0x88;

    explicit WayfinderProbe(const WayfinderProbeConfig& config);

    struct Answer {
        bool reply = true;  // false: the probe sends nothing back
        std::vector<std::uint8_t> payload;
        bool restarts = false;  // the probe leaves the bus and comes back
    };
    // One host frame's payload (command code first).
    Answer answer(std::span<const std::uint8_t> payload, const WayfinderProbeFaults& faults);

    std::span<const std::uint8_t> memory() const { return memory_; }
    // Writes a whole firmware block the way a factory programmer would,
    // version characters and checksum word included.
    void load_block(std::uint16_t block, const std::string& version);
    // The CRC-8 the probe keeps of its updated block (all but the last two bytes).
    std::uint8_t upgrade_crc8() const;
    bool running_updated() const { return running_updated_; }
    bool flash_open() const { return flash_open_; }

private:
    Answer status(std::uint16_t value) const;
    Answer read_memory(std::span<const std::uint8_t> payload) const;
    Answer flash_command(std::span<const std::uint8_t> payload, const WayfinderProbeFaults& faults);
    Answer erase_sector(std::span<const std::uint8_t> payload, const WayfinderProbeFaults& faults);
    Answer erase_verify(std::span<const std::uint8_t> payload) const;
    Answer program(std::span<const std::uint8_t> payload, const WayfinderProbeFaults& faults);
    Answer restart(bool into_updated);

    WayfinderProbeConfig config_;
    std::array<std::uint8_t, k_memory_bytes> memory_{};
    bool flash_open_ = false;
    bool running_updated_ = false;
};

}  // namespace kestrel::sim
