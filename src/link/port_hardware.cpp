// SPDX-License-Identifier: MIT
#include "link/port_hardware.h"

#include "link/usb_port_hardware.h"

namespace kestrel::link {
namespace {

class NoWayfinderProbes final : public WayfinderProbes {
public:
    void enumerate() override {}
    int ftdi_count() override { return 0; }
    int windriver_count() override { return 0; }
    std::string ftdi_info(int, int) override { return {}; }
    std::string windriver_serial_text(int) override { return {}; }
    std::string windriver_descriptor(int) override { return {}; }
    bool open_ftdi(int, std::uint32_t, std::uint32_t) override { return false; }
    bool open_windriver(std::string_view) override { return false; }
    void close() override {}
    std::uint16_t open_revision_code() override { return 0; }
    bool reopen_current() override { return false; }
    void after_reopen() override {}
    void ftdi_purge() override {}
    std::uint32_t ftdi_queue_status() override { return 0; }
    std::size_t ftdi_read(std::span<std::uint8_t>) override { return 0; }
    bool ftdi_write(std::span<const std::uint8_t>) override { return false; }
    bool ftdi_error() override { return true; }
    bool windriver_write(std::span<const std::uint8_t>, std::uint32_t) override { return false; }
    std::optional<std::size_t> windriver_read_reply(std::span<std::uint8_t>, std::uint32_t) override {
        return std::nullopt;
    }
    bool windriver_error() override { return true; }
};

class NoParallelPortDriver final : public ParallelPortDriver {
public:
    bool is_wow64() override { return false; }
    std::vector<std::uint16_t> lpt_bases() override { return {}; }
    std::optional<std::vector<std::uint16_t>> second_method_lpt_bases() override { return std::nullopt; }
    std::optional<PciCardParameters> pci_card(int) override { return std::nullopt; }
    bool select_pci_card(const PciCardParameters&) override { return false; }
};

NoWayfinderProbes g_no_probes;
NoParallelPortDriver g_no_parallel;

KestrelUsbDevices* g_usb = &usb_transport_devices();
WayfinderProbes* g_probes = &g_no_probes;
ParallelPortDriver* g_parallel = &g_no_parallel;

}  // namespace

KestrelUsbDevices& kestrel_usb_devices() { return *g_usb; }
void install_kestrel_usb_devices(KestrelUsbDevices* devices) { g_usb = devices ? devices : &usb_transport_devices(); }
WayfinderProbes& wayfinder_probes() { return *g_probes; }
void install_wayfinder_probes(WayfinderProbes* probes) { g_probes = probes ? probes : &g_no_probes; }
ParallelPortDriver& parallel_port_driver() { return *g_parallel; }
void install_parallel_port_driver(ParallelPortDriver* driver) { g_parallel = driver ? driver : &g_no_parallel; }

}  // namespace kestrel::link
