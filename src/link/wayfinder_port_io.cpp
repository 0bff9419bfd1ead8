// SPDX-License-Identifier: MIT
#include "link/wayfinder_port_io.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "link/link_protocol.h"
#include "link/port_hardware.h"
#include "link/wayfinder_port.h"
#include "platform/monotonic_clock.h"

namespace kestrel::link::ports {

namespace {

// The FTDI part needs time to settle after a purge before it is written again.
constexpr std::uint32_t k_ftdi_settle_ms = 200;

}  // namespace

// Each operation below dispatches on the attached link's port class, so the link must be attached
// before the port is used.
void ClassWayfinderPort::attach(Link& link) {
    link_ = &link;
    link.attach_wayfinder_port(this);
}

void ClassWayfinderPort::detach(Link& link) {
    link.attach_wayfinder_port(nullptr);
    // A link that goes away must not stay behind as the one the port follows.
    if (link_ == &link) link_ = nullptr;
}

// Without a link, the port acts as the none class: it counts 0, reads nothing and reports an
// error.
PortClass ClassWayfinderPort::probe_class() const { return link_ ? link_->port_class() : PortClass::none; }

void ClassWayfinderPort::purge() {
    switch (probe_class()) {
        case PortClass::ftdi:
            probes().ftdi_purge();
            // The FTDI part waits 200 ms after the purge; a WinDriver purge only drops the
            // buffered reply.
            platform::sleep_milliseconds(k_ftdi_settle_ms);
            break;
        case PortClass::windriver:
            unread_ = 0;
            position_ = 0;
            break;
        case PortClass::none: break;
    }
}

std::uint32_t ClassWayfinderPort::unread_count() {
    switch (probe_class()) {
        case PortClass::ftdi: return probes().ftdi_queue_status();
        case PortClass::windriver: return static_cast<std::uint32_t>(unread_);
        case PortClass::none: return 0;
    }
    return 0;
}

std::size_t ClassWayfinderPort::read(std::span<std::uint8_t> into) {
    switch (probe_class()) {
        case PortClass::ftdi: return probes().ftdi_read(into);
        // Serves the reply buffered by write_frame from position_ onward. Reading 3 of 10 unread
        // bytes leaves 7 and moves position_ up by 3.
        case PortClass::windriver: {
            const std::size_t count = std::min(into.size(), unread_);
            std::memcpy(into.data(), reply_.data() + position_, count);
            position_ += count;
            unread_ -= count;
            return count;
        }
        case PortClass::none: return 0;
    }
    return 0;
}

bool ClassWayfinderPort::port_error() {
    switch (probe_class()) {
        case PortClass::ftdi: return probes().ftdi_error();
        case PortClass::windriver: return probes().windriver_error();
        case PortClass::none: return true;
    }
    return true;
}

bool ClassWayfinderPort::write_frame(std::span<const std::uint8_t> frame, std::uint32_t reply_time_out_ms,
                                     bool response_expected) {
    switch (probe_class()) {
        case PortClass::ftdi: return probes().ftdi_write(frame);
        case PortClass::windriver: {
            // The buffer is reset first, so a failed write never leaves an earlier reply to be
            // read.
            unread_ = 0;
            position_ = 0;
            if (frame.size() < k_wayfinder_header_bytes) return false;
            WayfinderProbes& probes = this->probes();
            // The 4-byte header is dropped: a 10-byte frame sends its 6 payload bytes, and the
            // whole reply is then read in one transfer.
            if (!probes.windriver_write(frame.subspan(k_wayfinder_header_bytes), reply_time_out_ms)) return false;
            if (!response_expected) return true;
            const auto received = probes.windriver_read_reply(reply_, reply_time_out_ms);
            if (!received) return false;
            // A carrier that claims more than it was given must not make reads run past the buffer.
            unread_ = std::min(*received, reply_.size());
            return true;
        }
        case PortClass::none: return false;
    }
    return false;
}

}  // namespace kestrel::link::ports
