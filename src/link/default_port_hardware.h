// SPDX-License-Identifier: MIT
#pragma once

// The hardware behind the ports as the library finds it: Kestrel-class USB
// devices through the USB transport, Wayfinder probes of both classes and the
// kernel's parallel ports. The port manager owns one set, made with the
// library's transports.

#include "link/ftdi_probe_part.h"
#include "link/parallel_port_adapter.h"
#include "link/port_hardware.h"
#include "link/usb_port_hardware.h"
#include "transport/parallel_port.h"
#include "transport/transports.h"

namespace kestrel::link {

// Wayfinder probes of both classes: FTDI-class ones through the probe
// library, WinDriver-class ones through the USB transport.
class DefaultWayfinderProbes final : public WayfinderProbes {
public:
    DefaultWayfinderProbes(FtdiProbePart ftdi, WinDriverProbePart windriver) : ftdi_(ftdi), windriver_(windriver) {}

    // The USB transport's enumeration, which the port manager runs first, found the WinDriver ones.
    void enumerate() override {}
    int ftdi_count() override { return ftdi_.count(); }
    int windriver_count() override { return windriver_.count(); }
    std::string ftdi_info(int number, int info_type) override { return ftdi_.info(number, info_type); }
    std::string windriver_serial_text(int number) override { return windriver_.serial_text(number); }
    std::string windriver_descriptor(int number) override { return windriver_.descriptor(number); }
    bool open_ftdi(int number, std::uint32_t read_time_out_ms, std::uint32_t write_time_out_ms) override;
    bool open_windriver(std::string_view serial_text) override;
    void close() override;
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

struct DefaultPortHardware {
    explicit DefaultPortHardware(transport::Transports& transports)
        : usb(transports.usb),
          probes(FtdiProbePart(transports.ftdi), WinDriverProbePart(usb)),
          parallel(system_parallel_ports) {}
    DefaultPortHardware(const DefaultPortHardware&) = delete;
    DefaultPortHardware& operator=(const DefaultPortHardware&) = delete;

    UsbPortHardware usb;
    DefaultWayfinderProbes probes;
    transport::parallel::ParallelPortAccess system_parallel_ports;
    ParallelPortAdapter parallel;
};

}  // namespace kestrel::link
