// SPDX-License-Identifier: MIT
#pragma once

// Fakes and a fixture for the port manager and identification tests: a device
// connection answering by request, carriers with scripted device lists, a
// registry store in a temporary folder and a trace file to read back.

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "common/trace_file.h"
#include "link/identification.h"
#include "link/link_protocol.h"
#include "link/port_hardware.h"
#include "link/port_manager.h"
#include "link/wayfinder_port.h"
#include "support/trace_log.h"
#include "transport/carrier.h"

namespace kestrel::testing {

using Bytes = std::vector<std::uint8_t>;

// Copies each character as one byte, with no terminator.
inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Records every exchange and open, and answers exchanges from `responder`. With no responder set,
// every exchange fails.
class PortFakeConnection final : public transport::Carrier {
public:

    // Answers a request (and its channel); nullopt plays a failed exchange.
    std::function<std::optional<Bytes>(const Bytes& request, std::uint8_t channel)> responder;
    // Each request is stored with the channel it came on, in call order.
    std::vector<std::pair<Bytes, std::uint8_t>> requests;
    // What the opens report: 0 success, anything else a failure.
    int ethernet_result = 0;
    int serial_result = 0;
    int usb_result = 0;
    // One entry per open call with the argument that picks the device, so tests can count attempts
    // as well as check targets.
    std::vector<std::string> ethernet_opens;
    std::vector<int> serial_opens;
    std::vector<std::pair<int, int>> usb_opens;
    int closes = 0;

    support::Outcome<> exchange(std::span<const std::uint8_t> request, std::uint8_t channel, std::uint32_t,
                                transport::ReplyBuffer& response) override {
        requests.emplace_back(Bytes(request.begin(), request.end()), channel);
        // Cleared before answering, so a failed exchange leaves the reply buffer empty.
        response.clear();
        const auto reply = responder ? responder(requests.back().first, channel) : std::nullopt;
        if (!reply) return support::Fault::no_answer;
        response.assign(*reply);
        return support::success();
    }
    bool over_ethernet() const override { return false; }
    support::Outcome<> open_ethernet(std::string_view address, std::uint16_t, bool) override {
        ethernet_opens.emplace_back(address);
        return result_of(ethernet_result);
    }
    support::Outcome<> open_usb(int index, int family) override {
        usb_opens.emplace_back(index, family);
        return result_of(usb_result);
    }
    support::Outcome<> open_serial(int com_port, std::int64_t, bool) override {
        serial_opens.push_back(com_port);
        return result_of(serial_result);
    }
    // Every non-zero value maps to the same no_answer fault, so tests may use any non-zero number
    // to mean failure.
    static support::Outcome<> result_of(int result) {
        return result == 0 ? support::success() : support::Outcome<>(support::Fault::no_answer);
    }
    void close() override { ++closes; }
    bool query_presence(std::uint32_t) override { return false; }
};

// Lists serial texts by USB family; enumerate does nothing, so tests change `serials` directly
// before the table is built.
class FakeUsbDevices final : public link::KestrelUsbDevices {
public:
    std::map<link::UsbFamily, std::vector<std::string>> serials;
    std::uint16_t revision = 0;
    void enumerate() override {}
    // Indexing the map with [] inserts an empty list, so an unscripted family counts 0.
    int count(link::UsbFamily family) override { return static_cast<int>(serials[family].size()); }
    std::string serial_text(link::UsbFamily family, int number) override {
        const auto& list = serials[family];
        // Numbers are 1-based; 0 or past the end gives an empty string.
        return number >= 1 && number <= static_cast<int>(list.size()) ? list[static_cast<std::size_t>(number - 1)]
                                                                      : std::string();
    }
    std::uint16_t open_revision_code() override { return revision; }
    // Reopening the current device always fails here.
    bool reopen_current() override { return false; }
    void after_reopen() override {}
};

// Gives the first detection method's bases by LPT slot and the second method's list, and reports
// no PCI card.
class FakeParallelDriver final : public link::ParallelPortDriver {
public:
    std::vector<std::uint16_t> bases;
    // nullopt stands for a second method that found nothing; a test sets a list to make it answer.
    std::optional<std::vector<std::uint16_t>> second;
    bool is_wow64() override { return false; }
    std::vector<std::uint16_t> lpt_bases() override { return bases; }
    std::optional<std::vector<std::uint16_t>> second_method_lpt_bases() override { return second; }
    std::optional<link::PciCardParameters> pci_card(int) override { return std::nullopt; }
    bool select_pci_card(const link::PciCardParameters&) override { return false; }
};

// A Wayfinder port whose probe answers each frame's payload from `responder`
// (the acknowledgement byte 0xEE included).
class ScriptedWayfinderPort final : public link::WayfinderPort {
public:
    std::function<Bytes(const Bytes& payload)> responder;
    // Frame contents after the first four bytes, one entry per write.
    std::vector<Bytes> payloads;
    // Bytes the probe has answered and not yet read; purge drops them.
    std::deque<std::uint8_t> pending;

    void purge() override { pending.clear(); }
    std::uint32_t unread_count() override { return static_cast<std::uint32_t>(pending.size()); }
    std::size_t read(std::span<std::uint8_t> into) override {
        std::size_t count = 0;
        while (count < into.size() && !pending.empty()) {
            into[count++] = pending.front();
            pending.pop_front();
        }
        return count;
    }
    bool port_error() override { return false; }
    bool write_frame(std::span<const std::uint8_t> frame, std::uint32_t, bool) override {
        // Skips the frame's first four bytes, so `payloads` holds only what follows them.
        payloads.emplace_back(frame.begin() + 4, frame.end());
        if (responder) {
            // The answer is appended, so replies to several writes queue up until read.
            for (std::uint8_t byte : responder(payloads.back())) pending.push_back(byte);
        }
        return true;
    }
};

// Gives each test its own registry file, temporary folder, fake USB and parallel sources, port
// manager and link.
class PortManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The port manager reads the registry from this file; write_registry fills it, and a test
        // that writes nothing sees no file.
        setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1);
        // Kept so TearDown can put the caller's TMPDIR back.
        if (const char* outer = std::getenv("TMPDIR")) outer_tmpdir_ = outer;
        setenv("TMPDIR", dir_.path().c_str(), 1);
        // Nothing here may reach for a socket.
        ports_.set_network_discovery_enabled(false);
        // Attached in SetUp, so the fakes are in place before any test builds the table.
        ports_.use_kestrel_usb_devices(&usb_);
        ports_.use_parallel_port_driver(&parallel_);
    }

    void TearDown() override {
        // Closes a trace that a test opened but never read back.
        if (support::trace::on()) support::trace::close();
        unsetenv("KESTREL_REGISTRY");
        // The fixture's folder goes with it; later tests make their folders where they did before.
        if (outer_tmpdir_) {
            setenv("TMPDIR", outer_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    // Overwrites the whole registry file each time.
    void write_registry(const std::string& json) { std::ofstream(dir_.file("registry.json")) << json; }

    void start_trace() { ASSERT_TRUE(support::trace::open_file(dir_.file("ports.out"))); }

    // Drops each time stamp and any leading spaces, so an all-space line becomes empty.
    std::vector<std::string> traced_lines() {
        support::trace::close();
        std::vector<std::string> lines;
        for (const std::string& line : decode_trace_file(dir_.file("ports.out"))) {
            std::string text = without_stamp(line);
            const std::size_t start = text.find_first_not_of(' ');
            lines.push_back(start == std::string::npos ? std::string() : text.substr(start));
        }
        return lines;
    }

    // Needs an exact match of a whole line.
    static bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
        for (const std::string& line : lines) {
            if (line == wanted) return true;
        }
        return false;
    }

    // Members are built in declaration order. transports_ must precede ports_, ports_ must precede
    // identification_, and link_ must precede connection_.
    TempDir dir_;
    std::optional<std::string> outer_tmpdir_;
    FakeUsbDevices usb_;
    FakeParallelDriver parallel_;
    // A fresh port manager for each test, as the library makes at load.
    transport::Transports transports_;
    link::ports::PortManager ports_{transports_};
    link::identification::Identification& identification_ = ports_.identification();
    link::Link link_{std::make_unique<PortFakeConnection>()};
    // The cast holds because link_ was built with a PortFakeConnection as its carrier.
    PortFakeConnection& connection_ = static_cast<PortFakeConnection&>(link_.carrier());
};

}  // namespace kestrel::testing

namespace kestrel::testing {

// WinDriver-class probes with scripted descriptors; the reply transfer hands
// back `reply`.
class FakeWayfinderProbes final : public link::WayfinderProbes {
public:
    std::vector<std::string> descriptors;  // WinDriver devices, serial text "WF" + number
    // Serial text of the last WinDriver open; close clears it.
    std::string opened;
    // Only the last payload; each write replaces it.
    Bytes written;
    Bytes reply;
    void enumerate() override {}
    int ftdi_count() override { return 0; }
    int windriver_count() override { return static_cast<int>(descriptors.size()); }
    std::string ftdi_info(int, int) override { return {}; }
    std::string windriver_serial_text(int number) override { return "WF" + std::to_string(number); }
    std::string windriver_descriptor(int number) override {
        return number >= 1 && number <= windriver_count() ? descriptors[static_cast<std::size_t>(number - 1)]
                                                          : std::string();
    }
    // The FTDI side lists nothing, refuses opens and writes, and reports an error.
    bool open_ftdi(int, std::uint32_t, std::uint32_t) override { return false; }
    bool open_windriver(std::string_view serial_text) override {
        opened = serial_text;
        return true;
    }
    void close() override { opened.clear(); }
    std::uint16_t open_revision_code() override { return 0; }
    bool reopen_current() override { return false; }
    void after_reopen() override {}
    void ftdi_purge() override {}
    std::uint32_t ftdi_queue_status() override { return 0; }
    std::size_t ftdi_read(std::span<std::uint8_t>) override { return 0; }
    bool ftdi_write(std::span<const std::uint8_t>) override { return false; }
    bool ftdi_error() override { return true; }
    bool windriver_write(std::span<const std::uint8_t> payload, std::uint32_t) override {
        written.assign(payload.begin(), payload.end());
        return true;
    }
    // Copies up to the buffer size without using up `reply`, so every read returns the same bytes
    // from the start.
    std::optional<std::size_t> windriver_read_reply(std::span<std::uint8_t> into, std::uint32_t) override {
        const std::size_t count = std::min(into.size(), reply.size());
        std::copy_n(reply.begin(), count, into.begin());
        return count;
    }
    bool windriver_error() override { return false; }
};

}  // namespace kestrel::testing
