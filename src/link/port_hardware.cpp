// SPDX-License-Identifier: MIT
#include "link/port_hardware.h"

#include "link/ftdi_probe_part.h"
#include "link/parallel_port_adapter.h"
#include "link/usb_port_hardware.h"

namespace kestrel::link {
namespace {

// Wayfinder probes of both classes: FTDI-class ones through the probe
// library, WinDriver-class ones through the USB transport.
class DefaultWayfinderProbes final : public WayfinderProbes {
public:
    // Keeps its own copy of the FTDI part it is given; the WinDriver part is default-built beside
    // it.
    explicit DefaultWayfinderProbes(FtdiProbePart ftdi) : ftdi_(ftdi) {}

    // The USB transport's enumeration, which the port manager runs first, found the WinDriver ones.
    void enumerate() override {}
    int ftdi_count() override { return ftdi_.count(); }
    int windriver_count() override { return windriver_.count(); }
    std::string ftdi_info(int number, int info_type) override { return ftdi_.info(number, info_type); }
    std::string windriver_serial_text(int number) override { return windriver_.serial_text(number); }
    std::string windriver_descriptor(int number) override { return windriver_.descriptor(number); }
    // Clears the WinDriver flag before opening, so the revision, reopen and after-reopen calls go
    // to the FTDI part from now on, whether or not this open succeeds.
    bool open_ftdi(int number, std::uint32_t read_time_out_ms, std::uint32_t write_time_out_ms) override {
        windriver_open_ = false;
        return ftdi_.open(number, read_time_out_ms, write_time_out_ms);
    }
    // The flag follows the open's result, so a failed WinDriver open leaves the FTDI part as the
    // one that later calls route to.
    bool open_windriver(std::string_view serial_text) override {
        windriver_open_ = windriver_.open(serial_text);
        return windriver_open_;
    }
    // Closes the FTDI part and clears the flag, so calls made afterwards route to the FTDI part.
    void close() override {
        ftdi_.close();
        windriver_open_ = false;
    }
    // Only a WinDriver-class probe reports a revision code here; with an FTDI-class probe open, or
    // none, the answer is 0.
    std::uint16_t open_revision_code() override { return windriver_open_ ? windriver_.revision_code() : 0; }
    bool reopen_current() override { return windriver_open_ ? windriver_.reopen() : ftdi_.reopen(); }
    void after_reopen() override {
        if (windriver_open_) windriver_.after_reopen();
    }
    void ftdi_purge() override { ftdi_.purge(); }
    std::uint32_t ftdi_queue_status() override { return ftdi_.queue_status(); }
    std::size_t ftdi_read(std::span<std::uint8_t> into) override { return ftdi_.read(into); }
    bool ftdi_write(std::span<const std::uint8_t> bytes) override { return ftdi_.write(bytes); }
    bool ftdi_error() override { return ftdi_.error(); }
    bool windriver_write(std::span<const std::uint8_t> payload, std::uint32_t) override {
        return windriver_.write(payload);
    }
    std::optional<std::size_t> windriver_read_reply(std::span<std::uint8_t> into, std::uint32_t time_out_ms) override {
        return windriver_.read_reply(into, time_out_ms);
    }
    bool windriver_error() override { return windriver_.error(); }

private:
    FtdiProbePart ftdi_;
    WinDriverProbePart windriver_;
    bool windriver_open_ = false;
};

// These are the defaults that the install functions fall back to; they live for the whole process.
DefaultWayfinderProbes g_default_probes{FtdiProbePart(transport::ftdi::probe_library())};
transport::parallel::ParallelPortAccess g_system_parallel_ports;
ParallelPortAdapter g_default_parallel{g_system_parallel_ports};

// Each pointer starts at its default and changes only through the matching installer below, which
// is how tests put fakes in place.
KestrelUsbDevices* g_usb = &usb_transport_devices();
WayfinderProbes* g_probes = &g_default_probes;
ParallelPortDriver* g_parallel = &g_default_parallel;

}  // namespace

KestrelUsbDevices& kestrel_usb_devices() { return *g_usb; }
// Passing nullptr puts the default back, so each accessor always has an object to return; the two
// installers below follow the same rule.
void install_kestrel_usb_devices(KestrelUsbDevices* devices) { g_usb = devices ? devices : &usb_transport_devices(); }
WayfinderProbes& wayfinder_probes() { return *g_probes; }
void install_wayfinder_probes(WayfinderProbes* probes) { g_probes = probes ? probes : &g_default_probes; }
ParallelPortDriver& parallel_port_driver() { return *g_parallel; }
void install_parallel_port_driver(ParallelPortDriver* driver) { g_parallel = driver ? driver : &g_default_parallel; }

}  // namespace kestrel::link
