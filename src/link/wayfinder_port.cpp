// SPDX-License-Identifier: MIT
#include "link/wayfinder_port.h"

namespace kestrel::link {

namespace {

// What the link sees while no probe port is open: nothing arrives, nothing
// goes out, and the port reports an error so that every wait ends at once.
class NoWayfinderPort final : public WayfinderPort {
public:
    void purge() override {}
    std::uint32_t unread_count() override { return 0; }
    std::size_t read(std::span<std::uint8_t>) override { return 0; }
    bool port_error() override { return true; }
    bool write_frame(std::span<const std::uint8_t>, std::uint32_t, bool) override { return false; }
};

}  // namespace

WayfinderPort& no_wayfinder_port() {
    // Global because it holds nothing: one stand-in serves every link of every
    // library object. Leaked on purpose: the unload path may still reach it
    // after static destructors ran.
    static auto* instance = new NoWayfinderPort;
    return *instance;
}

}  // namespace kestrel::link
