// SPDX-License-Identifier: MIT
#pragma once

// Byte layouts of the USB face, device side: the host's command frames on
// bulk pipe 0x02 (gathered from one or several transfers) and the reply
// frames on pipe 0x81. Tests play the host with the SDK's own framing, so
// the two sides are written apart and checked against each other.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrel::sim::usb {

inline constexpr std::size_t k_short_frame = 256;
inline constexpr std::size_t k_long_frame = 1280;
inline constexpr std::size_t k_frame_header = 4;
inline constexpr std::size_t k_short_payload = k_short_frame - k_frame_header;  // 252
inline constexpr std::size_t k_long_payload = k_long_frame - k_frame_header;    // 1276
inline constexpr std::size_t k_meridian_header = 32;
inline constexpr std::size_t k_meridian_transfer = 16384;

// Devices whose release number (bcdDevice) lies in these ranges take the
// second pair of standard markers, and meridian frames.
bool takes_alternate_markers(std::uint16_t firmware);  // 2320..2361
bool takes_meridian_frames(std::uint16_t firmware);    // 2323..2361

enum class Framing { standard, meridian };

struct HostFrame {
    Framing framing = Framing::standard;
    std::uint32_t sequence = 0;  // meridian frames only
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> command;
};

// One host's frames to one device. A long standard frame may come as one
// transfer or as several that add up to it; everything else is one transfer.
class FrameAssembler {
public:
    enum class Outcome { partial, frame, bad };
    struct Result {
        Outcome outcome = Outcome::partial;
        HostFrame frame;  // when outcome == frame
    };

    explicit FrameAssembler(std::uint16_t firmware) : firmware_(firmware) {}
    Result feed(std::span<const std::uint8_t> transfer);

private:
    Result finish(std::span<const std::uint8_t> frame);

    std::uint16_t firmware_;
    std::vector<std::uint8_t> gathered_;
    std::size_t wanted_ = 0;          // size of the frame being gathered; 0 = none
    std::uint32_t last_sequence_ = 0;  // meridian sequence numbers must grow
};

// Scripted damage to a reply, for the host's refusal paths.
enum class ReplyDamage { none, wrong_marker, length_overrun };

std::vector<std::uint8_t> reply_frame(Framing framing, std::span<const std::uint8_t> payload,
                                      ReplyDamage damage = ReplyDamage::none);

}  // namespace kestrel::sim::usb
