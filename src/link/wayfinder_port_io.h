// SPDX-License-Identifier: MIT
#pragma once

// The port manager's implementation of the Wayfinder link's port I/O: it
// follows the port class of the open probe, so the link protocol never needs
// to know which carrier is underneath.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/link_protocol.h"
#include "link/port_hardware.h"
#include "link/wayfinder_port.h"

namespace kestrel::link::ports {

// The port of the open probe (one probe is open at a time, so the port
// manager has one such port); it reaches the probe through the hardware the
// port manager holds now.
class ClassWayfinderPort final : public WayfinderPort {
public:
    explicit ClassWayfinderPort(WayfinderProbes* const& probes) : probes_(probes) {}
    ClassWayfinderPort(const ClassWayfinderPort&) = delete;
    ClassWayfinderPort& operator=(const ClassWayfinderPort&) = delete;

    // Attaches this port to `link`, which it follows from now on.
    void attach(Link& link);
    // Puts the link's "no port" stand-in back.
    void detach(Link& link);

    void purge() override;
    std::uint32_t unread_count() override;
    std::size_t read(std::span<std::uint8_t> into) override;
    bool port_error() override;
    bool write_frame(std::span<const std::uint8_t> frame, std::uint32_t reply_time_out_ms,
                     bool response_expected) override;

private:
    static constexpr std::size_t k_reply_capacity = 8192;

    PortClass probe_class() const;
    WayfinderProbes& probes() { return *probes_; }

    WayfinderProbes* const& probes_;
    const Link* link_ = nullptr;  // the link whose port class this port follows; nullptr: none
    std::array<std::uint8_t, k_reply_capacity> reply_{};
    std::size_t unread_ = 0;
    std::size_t position_ = 0;
};

}  // namespace kestrel::link::ports
