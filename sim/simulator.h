// SPDX-License-Identifier: MIT
#pragma once

// The programmer simulator: plays any number of Kestrel programmers, each on
// its own UDP address (port 8738), on a serial line over a pseudo-terminal
// and/or as a USB device behind the USB driver test double. End-to-end tests, the demo and the benchmarks talk to it
// exactly as the SDK talks to real hardware.
//
// Threading: a Simulator runs one I/O thread of its own. Every public member
// function may be called from any thread. Request handlers run on the I/O
// thread with the simulator's (recursive) lock held, so a handler may read or
// change its own programmer's state but must not block.

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device_model.h"
#include "wayfinder_probe.h"

namespace kestrel::sim {

inline constexpr std::uint16_t k_kestrel_udp_port = 8738;

// Channel bytes that travel ahead of every request.
inline constexpr std::uint8_t k_channel_interface = 1;
inline constexpr std::uint8_t k_channel_interface_control = 2;
inline constexpr std::uint8_t k_channel_link = 24;
inline constexpr std::uint8_t k_channel_framework = 26;

// Thrown for refused configuration (an address outside the allowed ranges,
// a socket that cannot be bound, an unknown programmer id, ...).
class SimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a programmer says about itself. The device information line (request
// 0x20) is built from these fields in word order:
//   K&X,model,name,text4,byte5,byte6,text7,text8,revision,MAC,
//   first_duration,second_duration,text13,text14,tail
// A model-0 programmer ends its line after `revision`.
struct Identity {
    int model_code = 13;
    std::string name = "Kestrel";
    std::string text4 = "KESTREL-SAP";
    int byte5 = 1;
    int byte6 = 0;
    std::string text7 = "A";
    std::string text8 = "B";
    std::string revision = "Rev. C";
    // Empty: derived from the programmer id (02:4B:58:00:00:<id>).
    std::array<std::uint8_t, 6> mac{};
    bool mac_set = false;
    std::uint32_t first_duration_s = 3600;    // request 0x10
    std::uint32_t second_duration_s = 90061;  // request 0x11
    std::string text13;
    std::string text14;
    std::string tail;
    // Request 0x1D on channel 1. The SDK reads "<major>.<minor>".
    std::string firmware_version = "4.10";
    // Request 0x0B; must begin with "K&X" for the SDK to accept the device.
    std::string identification = "K&X KESTREL PROGRAMMER";
    // Version reported on the framework channel (26); 0 = derived from
    // firmware_version as major * 100 + minor.
    std::uint32_t framework_version = 0;
    // How long the programmer stays silent after a reset request.
    std::chrono::milliseconds reset_duration{1000};
    // How long a reboot of the interface firmware (framework request 161) keeps it silent.
    std::chrono::milliseconds reboot_duration{300};
    // Request 0x0B over USB: comma-separated, "K&X,<kind>,<name>,...", where
    // the host takes word 3 as the device's name and classifies it by word 2.
    // Empty: the device information line.
    std::string usb_identification;
};

// The USB face: what the device descriptor says.
struct UsbConfig {
    bool enabled = false;
    std::uint16_t vendor = 0x4B58;
    std::uint16_t product = 1;
    std::uint16_t firmware = 0x0100;  // bcdDevice; 2320..2361 changes the framing
    std::uint8_t interface_number = 0;
};

struct ProgrammerConfig {
    Identity identity;
    // IPv4 address to answer on (UDP port 8738); empty = no network face.
    // Only 127.0.0.0/8 and 10.77.0.0/24 are accepted.
    std::string ip;
    // Also (or only) answer on a pseudo-terminal serial line.
    bool serial = false;
    // When set, a symbolic link to the pty slave is created at this path.
    std::string serial_link;
    // Also (or only) a USB device, reached through Simulator::serve_usb's socket.
    UsbConfig usb;
    // Stored images, execution plan, target memory, card: the starting state.
    DeviceModel device;
    // When set, the USB face plays this Wayfinder probe instead of a
    // programmer (every other face and the identity are then unused).
    std::optional<WayfinderProbeConfig> wayfinder_probe;
};

// Scripted misbehaviour of one programmer. Counts ("next N") are consumed as
// the simulator acts and can be read back with Simulator::faults().
struct Faults {
    bool silent = false;              // ignore everything on every face
    bool ignore_discovery = false;    // do not answer discovery broadcasts
    int nak_blocks = 0;               // NAK the next N command blocks (not executed)
    int drop_acks = 0;                // withhold the next N ACKs (block still executed)
    int drop_replies = 0;             // withhold the next N replies (request still executed)
    int truncate_replies = 0;         // cut the next N replies ...
    std::size_t truncate_to = 4;      // ... to this many bytes of datagram or serial frame
    int stray_replies = 0;            // precede the next N replies by a stray ACK+DATA from stray_from
    std::string stray_from;           // empty: 127.0.0.254, or 10.77.0.1 for a 10.77.0.x programmer
    std::chrono::milliseconds ack_delay{0};
    std::chrono::milliseconds reply_delay{0};
    // A lossy link: each incoming datagram, and each outgoing ACK, NAK and
    // DATA datagram, is lost with this probability (0-100). The draws come
    // from a generator seeded with loss_seed whenever faults are set.
    int loss_percent = 0;
    std::uint32_t loss_seed = 1;
    // USB replies: the next N carry a marker the host does not know, or a
    // length field that claims more bytes than the frame holds.
    int usb_wrong_marker = 0;
    int usb_length_overrun = 0;
    // A Wayfinder probe: the next N sector erases, or program requests, answer status 1.
    int wf_erase_fail = 0;
    int wf_program_fail = 0;
    // Interface firmware updates: the next N blank checks, CRC records (and
    // checksum verifications at reboot) and older-protocol sector erases fail;
    // the next N reboots go unanswered and keep the programmer silent for
    // fw_reboot_silence before it comes back in its bootloader; the next N
    // region sector erases are answered, then the power goes.
    int fw_blank_check_fail = 0;
    int fw_crc_mismatch = 0;
    int fw_drop_reboot = 0;
    std::chrono::milliseconds fw_reboot_silence{30000};
    int fw_power_loss_after_erase = 0;
    int fw_erase_fail = 0;
};

struct Counters {
    std::uint64_t requests_executed = 0;    // handler runs, every channel and face
    std::uint64_t duplicates_answered = 0;  // resent blocks answered from the cache
    // Blocks executed although the same peer had already had the same block
    // number and bytes executed lately: a programmer remembers only its last
    // answer, so a copy that arrives after a newer block runs again. Any
    // count here is a command the target saw twice.
    std::uint64_t blocks_run_again = 0;
    std::uint64_t acks_sent = 0;
    std::uint64_t naks_sent = 0;
    std::uint64_t replies_sent = 0;         // DATA datagrams and serial reply frames
    std::uint64_t discovery_answers = 0;
    std::uint64_t presence_answers = 0;
    std::uint64_t serial_frames = 0;        // well-formed frames received
    std::uint64_t serial_bad_frames = 0;    // check byte or length wrong
    std::uint64_t unknown_requests = 0;
    std::uint64_t ignored_datagrams = 0;    // malformed, unexpected type, silent, offline
    std::uint64_t resets = 0;
    std::uint64_t executions_started = 0;   // command 65 on an existing image
    std::uint64_t status_polls = 0;         // command 95
    std::uint64_t link_tests = 0;           // link test blocks answered
    std::uint64_t datagrams_lost = 0;       // dropped by the loss switch, both directions
    std::uint64_t usb_frames = 0;           // well-formed USB command frames received
    std::uint64_t usb_replies = 0;          // USB reply frames sent
    std::uint64_t usb_bad_frames = 0;       // marker, length or sequence number wrong: no reply
    std::uint64_t firmware_commands = 0;    // interface firmware update requests, both protocols
    std::uint64_t firmware_writes = 0;      // of those, data writes (stored or refused)
    std::uint64_t firmware_reboots = 0;     // reboot requests of the interface firmware
};

enum class Face { udp, serial, usb };

struct Request {
    Face face = Face::udp;
    std::uint8_t channel = 0;
    std::span<const std::uint8_t> bytes;  // request code first, then its arguments
    std::uint8_t code() const { return bytes.empty() ? 0 : bytes[0]; }
};

struct Reply {
    bool send = true;  // false: the request gets no reply (an ACK still goes out over UDP)
    std::vector<std::uint8_t> payload;

    static Reply none() { return Reply{false, {}}; }
    static Reply of(std::vector<std::uint8_t> bytes) { return Reply{true, std::move(bytes)}; }
    static Reply text(std::string_view text) {
        return Reply{true, std::vector<std::uint8_t>(text.begin(), text.end())};
    }
};

// An executed request, as the programmer saw it.
struct RequestRecord {
    Face face = Face::udp;
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> bytes;
};

// The state a request handler may read and change. Later command sets add
// their own members here (image store, execution, properties, ...).
struct ProgrammerState {
    int id = 0;
    Identity identity;
    Counters counters;
    Faults faults;
    // Set by a reset, a firmware reboot or a power loss; the programmer ignores everything until then.
    std::chrono::steady_clock::time_point offline_until{};
    DeviceModel device;
    std::string address;  // the UDP face's IPv4 address; empty when none
    // The host whose request is being executed (its face, address and port),
    // so the image store can tell hosts apart.
    std::uint64_t requester = 0;
};

using RequestHandler = std::function<Reply(ProgrammerState&, const Request&)>;

// Request handlers per channel byte: an exact (channel, request code) entry
// wins over a whole-channel entry, which wins over the unknown handler. The
// default unknown handler answers the single byte 0x00: a failed status for
// interface requests, and a reply without the 0xEE acknowledgement for link
// traffic, which the SDK treats as a failed link.
class CommandTable {
public:
    void set(std::uint8_t channel, std::uint8_t code, RequestHandler handler);
    void set_channel(std::uint8_t channel, RequestHandler handler);
    void set_unknown(RequestHandler handler);
    // Returns nullptr when nothing but the unknown handler would answer.
    const RequestHandler* find(std::uint8_t channel, std::uint8_t code) const;
    Reply dispatch(ProgrammerState& state, const Request& request, bool* known = nullptr) const;

private:
    std::map<std::uint16_t, RequestHandler> by_code_;
    std::map<std::uint8_t, RequestHandler> by_channel_;
    RequestHandler unknown_;
};

// The interface requests on channels 1 and 2 and the framework queries on
// channel 26 that identification and connecting need, and the device command
// set on the link channel (24) with the interface requests that serve it.
CommandTable default_command_table();
// The link-channel word commands (images, execution, dynamic data, link test).
void add_link_commands(CommandTable& table);
// The word commands that store images (open, close, finish; the data blocks
// travel on code 7 beside the link test).
void add_store_commands(CommandTable& table);
// The word commands that read and erase stored images.
void add_image_commands(CommandTable& table);
// The interface requests about the image store: card, memory, busy bracket.
void add_image_store_requests(CommandTable& table);
// The JSON channel on the link channel: blob framing, properties, error
// descriptions and JSON commands.
void add_json_channel(CommandTable& table);
// The older firmware update of programmers without the framework channel:
// an image staged by interface requests, then committed.
void add_staged_firmware_update(CommandTable& table);

// The device information line that request 0x20 and discovery return.
std::string device_information_line(const Identity& identity);
std::string format_mac(const std::array<std::uint8_t, 6>& mac);

class Simulator {
public:
    Simulator();
    ~Simulator();  // stops the I/O thread and closes every socket and pty
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Returns the programmer id (1, 2, ...). Throws SimError when the address
    // is refused or cannot be bound, or the pty cannot be created.
    int add_programmer(const ProgrammerConfig& config);
    std::vector<int> programmer_ids() const;

    std::string address(int id) const;      // empty when no network face
    std::string serial_path(int id) const;  // pty slave path; empty when none

    // Serves the USB driver test double on a local socket at `path` (the
    // double finds it through KESTREL_USB_SIM_SOCKET). Once per simulator;
    // throws SimError when the socket cannot be made.
    void serve_usb(const std::string& path);
    std::string usb_socket() const;  // empty when not serving
    UsbConfig usb_config(int id) const;
    // Unplug and plug back a programmer's USB face: every double that asked
    // for the device list sees a detach or an attach event. Throws SimError
    // for a programmer without a USB face.
    void usb_detach(int id);
    void usb_attach(int id);
    bool usb_attached(int id) const;

    Identity identity(int id) const;
    void set_identity(int id, const Identity& identity);

    Faults faults(int id) const;
    void set_faults(int id, const Faults& faults);
    void clear_faults(int id);

    Counters counters(int id) const;
    std::vector<RequestRecord> executed_requests(int id) const;  // the newest, up to the log's capacity
    std::size_t count_executed(int id, std::uint8_t channel, std::uint8_t code) const;
    void reset_counters(int id);  // counters and the executed-request log
    // How many executed requests each programmer's log keeps (4096 unless
    // changed); the oldest go first. A benchmark that replays a whole image
    // transfer needs every request of it.
    void set_request_log_capacity(std::size_t capacity);

    // Handler overrides for one programmer (on top of default_command_table()).
    void set_handler(int id, std::uint8_t channel, std::uint8_t code, RequestHandler handler);
    void set_channel_handler(int id, std::uint8_t channel, RequestHandler handler);

    // Runs `fn` on the programmer's state under the simulator's lock.
    void with_state(int id, const std::function<void(ProgrammerState&)>& fn);
    // The same for a Wayfinder probe; throws SimError when `id` plays none.
    void with_probe(int id, const std::function<void(WayfinderProbe&)>& fn);

    // Waits until `predicate` holds for the programmer's counters or the
    // time-out passes; returns whether it held. Re-evaluated after every
    // event the simulator handles.
    bool wait_until(int id, const std::function<bool(const Counters&)>& predicate,
                    std::chrono::milliseconds timeout) const;

    // Optional line sink for a log of every request and fault (kestrel-sim -v).
    void set_log(std::function<void(const std::string&)> sink);

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether `ip` is an address the simulator may bind or answer: inside
// 127.0.0.0/8 or 10.77.0.0/24.
bool is_allowed_address(std::string_view ip);
bool is_allowed_address(in_addr address);  // the same test without formatting the address

}  // namespace kestrel::sim
