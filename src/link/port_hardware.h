// SPDX-License-Identifier: MIT
#pragma once

// What the port manager asks of the hardware enumerations below it. Each
// carrier (the USB transport, the FTDI-based probe library, the parallel port
// driver) fills one of these in (link/default_port_hardware.h); where none
// exists yet a stand-in finds nothing and refuses every open. The port manager
// holds one of each, which tests replace with fakes of their own. The interfaces live here, on the caller's side, so that the transports
// never have to know about the port manager: an adapter in this layer wraps
// each transport.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::link {

// Kestrel-class USB devices by kind; the numbering matches the subkind.
enum class UsbFamily : std::uint8_t { kestrel = 0, loopwatch = 1, opensda = 2 };

class KestrelUsbDevices {
public:
    virtual ~KestrelUsbDevices() = default;

    // Brings the device lists up to date (the first call also starts the carrier).
    virtual void enumerate() = 0;
    virtual int count(UsbFamily family) = 0;
    // Device number 1..count; empty outside.
    virtual std::string serial_text(UsbFamily family, int number) = 0;

    // 16-bit revision code of the device open now; 0 when none is open.
    virtual std::uint16_t open_revision_code() = 0;
    // Opens the current device again by its serial text after it restarted.
    virtual bool reopen_current() = 0;
    // The carrier's extra step after a Meridian framework device came back.
    virtual void after_reopen() = 0;
};

// Wayfinder probes: devices 1..k through the FTDI-based library, then k+1..k+m
// through the WinDriver carrier.
class WayfinderProbes {
public:
    virtual ~WayfinderProbes() = default;

    virtual void enumerate() = 0;
    virtual int ftdi_count() = 0;
    virtual int windriver_count() = 0;

    // FTDI device 1..k: info types 1 and 3 its serial text, 2 and 99 its description.
    virtual std::string ftdi_info(int number, int info_type) = 0;
    // WinDriver device 1..m: its serial text, and its comma-separated descriptor record.
    virtual std::string windriver_serial_text(int number) = 0;
    virtual std::string windriver_descriptor(int number) = 0;

    virtual bool open_ftdi(int number, std::uint32_t read_time_out_ms, std::uint32_t write_time_out_ms) = 0;
    virtual bool open_windriver(std::string_view serial_text) = 0;
    // Closes whichever probe is open (either class).
    virtual void close() = 0;

    virtual std::uint16_t open_revision_code() = 0;
    virtual bool reopen_current() = 0;
    virtual void after_reopen() = 0;

    // Port I/O of an open FTDI-class probe.
    virtual void ftdi_purge() = 0;
    virtual std::uint32_t ftdi_queue_status() = 0;
    virtual std::size_t ftdi_read(std::span<std::uint8_t> into) = 0;
    virtual bool ftdi_write(std::span<const std::uint8_t> bytes) = 0;
    virtual bool ftdi_error() = 0;

    // Port I/O of an open WinDriver-class probe: the payload goes out as one
    // transfer and the whole reply comes back as one transfer.
    virtual bool windriver_write(std::span<const std::uint8_t> payload, std::uint32_t time_out_ms) = 0;
    // Bytes received (at most into.size()), or nothing when the transfer failed.
    virtual std::optional<std::size_t> windriver_read_reply(std::span<std::uint8_t> into,
                                                            std::uint32_t time_out_ms) = 0;
    virtual bool windriver_error() = 0;
};

// The four driver parameters that select a PCI parallel card.
using PciCardParameters = std::array<std::uint32_t, 4>;

class ParallelPortDriver {
public:
    virtual ~ParallelPortDriver() = default;

    // A 32-bit process on 64-bit Windows cannot reach the drivers; never so on Linux.
    virtual bool is_wow64() = 0;
    // LPTn's base address at index n-1 (0: none reported); the size is the
    // number of parallel ports the driver knows.
    virtual std::vector<std::uint16_t> lpt_bases() = 0;
    // The fallback detection used when the first method reports no base at all.
    virtual std::optional<std::vector<std::uint16_t>> second_method_lpt_bases() = 0;
    // Card 1..6, when present.
    virtual std::optional<PciCardParameters> pci_card(int card) = 0;
    // Hands the card's parameters to the driver and initialises the card.
    virtual bool select_pci_card(const PciCardParameters& parameters) = 0;
};

}  // namespace kestrel::link
