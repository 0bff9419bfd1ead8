// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "link/medium.h"
#include "link/wayfinder_port.h"
#include "support/outcome.h"
#include "transport/carrier.h"
#include "transport/protocol.h"
#include "transport/reply_buffer.h"

namespace kestrel::link {

namespace ports {
class PortManager;
}

// One command at a time to one connection's interface, and its reply back.
//
// Calling order: queue_byte() for every byte but the last, send_final_byte()
// with the last one (that transmits and waits for the acknowledgement 0xEE),
// then read_byte() / read_word() / reply_bytes(); look at HS_ERROR() or call
// check_link() after the sequence. Once HS_ERROR() is 0 every send and read is
// inert until whoever reopens or identifies the link sets it good again.

// The link status word: good while the device answers; once a send or read
// fails it drops to failed.
inline constexpr std::uint16_t k_link_good = 0xFFFF;
inline constexpr std::uint16_t k_link_failed = 0;

enum class LinkKind : std::uint8_t {
    none = 0,       // parallel port or nothing open: sends and reads are ignored
    wayfinder = 1,  // debug probe over USB; the library frames each command itself
    kestrel = 2,    // programmer-class device; each command goes whole through the carrier
};

enum class PortClass : std::uint8_t {
    ftdi = 0,       // Wayfinder probe behind the FTDI-based USB library: whole frames on the wire
    windriver = 1,  // Wayfinder probe behind the WinDriver transport: payload only, reply in one transfer
    none = 2,
};

// Which Kestrel-class device the link reaches (set with the link kind by the port manager).
inline constexpr std::uint8_t k_subkind_kestrel = 0;
inline constexpr std::uint8_t k_subkind_loopwatch = 1;
inline constexpr std::uint8_t k_subkind_opensda = 2;

inline constexpr std::uint8_t k_link_channel = transport::channel::k_link;
inline constexpr std::uint8_t k_framework_channel = transport::channel::k_framework;
inline constexpr std::uint8_t k_acknowledge_byte = 0xEE;

inline constexpr std::uint32_t k_default_send_time_out_ms = 5000;
inline constexpr std::uint32_t k_short_send_time_out_ms = 1250;
// What the Kestrel link adds to a send's time-out for the transport exchange itself.
inline constexpr std::uint32_t k_exchange_allowance_ms = 225;
// What the Wayfinder link adds to a send's time-out for the USB transfer.
inline constexpr std::uint32_t k_transfer_allowance_ms = 100;

// Largest request either link accepts, the programmer's own limit. Only a
// dynamic-data program, whose length the host chooses, can come near it, and
// it refuses data that would not fit; a longer request fails the link instead
// of overrunning.
inline constexpr std::size_t k_max_request_bytes = transport::k_max_request_bytes;
inline constexpr std::size_t k_wayfinder_header_bytes = 4;

inline constexpr std::uint32_t k_raw_send_default_time_out_ms = 5000;

// Raised by check_link() (and so by the reads that poll through it) when the
// link has failed; callers above catch it with every other exception.
class CommandException : public std::runtime_error {
public:
    explicit CommandException(const std::string& message = {}) : std::runtime_error(message) {}
};

// The link of one connection: its status word, the kind of interface it
// reaches, the request being built, the last reply, and the carrier that
// takes requests to the interface. Used under the API lock.
class Link {
public:
    // A link over the library's transports.
    explicit Link(transport::Transports& transports) : carrier_(std::make_unique<transport::Carrier>(transports)) {}
    // A link over a carrier of the caller's (tests play a programmer this way).
    explicit Link(std::unique_ptr<transport::Carrier> carrier) : carrier_(std::move(carrier)) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // ---- the status word ----
    std::uint16_t HS_ERROR() const { return status_; }
    void set_HS_ERROR(std::uint16_t status) { status_ = status; }
    bool failed() const { return status_ == k_link_failed; }
    // The link layer's trace lines say when they were written with the link down.
    const char* status_prefix() const { return failed() ? "(HS_ERROR=0!!!)" : ""; }

    // ---- what the link reaches (port manager and connect path) ----
    transport::Carrier& carrier() { return *carrier_; }
    const transport::Carrier& carrier() const { return *carrier_; }
    void set_kind(LinkKind kind) { kind_ = kind; }
    LinkKind kind() const { return kind_; }
    void set_port_class(PortClass port_class) { port_class_ = port_class; }
    PortClass port_class() const { return port_class_; }
    void set_subkind(std::uint8_t subkind) { subkind_ = subkind; }
    std::uint8_t subkind() const { return subkind_; }
    void set_port_open(bool open) { port_open_ = open; }
    bool port_open() const { return port_open_; }
    void set_medium(ports::Medium medium) { medium_ = medium; }
    ports::Medium medium() const { return medium_; }
    // The library's port manager that opened this link's port (it sets itself
    // here on every open): what finds the device again after a restart, and
    // what the interface identified last is kept in. CommandException when no
    // port manager opened the link.
    void set_port_manager(ports::PortManager& manager) { port_manager_ = &manager; }
    ports::PortManager& port_manager() const;
    bool has_port_manager() const { return port_manager_ != nullptr; }
    // The probe port the Wayfinder link runs over; nullptr puts "no port" back.
    void attach_wayfinder_port(WayfinderPort* port) { wayfinder_port_ = port; }
    WayfinderPort& wayfinder_port();

    // Wayfinder sends wait for the acknowledgement only while this is set
    // (initially true); cleared around a command after which the probe resets.
    void set_response_expected(bool expected) { response_expected_ = expected; }
    bool response_expected() const { return response_expected_; }

    // Empties both request buffers and rewinds the Kestrel reply (identification
    // does this whenever it makes the link good again).
    void reset_request_buffers();

    // ---- building and sending a command ----
    void queue_byte(std::uint8_t value);
    // queue_byte() for each of `values`, in one copy.
    void queue_bytes(std::span<const std::uint8_t> values);
    // Appends `value` and transmits the request; waits up to `time_out_ms` for the acknowledgement.
    void send_final_byte(std::uint8_t value, std::uint32_t time_out_ms = k_default_send_time_out_ms);
    // 1250 ms, except on the Kestrel link over Ethernet (5000 ms).
    std::uint32_t short_send_time_out_ms() const;
    void send_final_byte_short(std::uint8_t value);
    // For this one send only: the Kestrel-link request goes on `channel` and its
    // second byte is raised by `increment` (mod 256). Both revert afterwards.
    void send_final_byte_on_channel(std::uint8_t value, std::uint8_t channel, std::uint8_t increment,
                                    std::uint32_t time_out_ms = k_default_send_time_out_ms);
    // The same with the short time-out rule (firmware update).
    void send_final_byte_on_channel_short(std::uint8_t value, std::uint8_t channel, std::uint8_t increment);

    // An interface request beside the link commands (it has no acknowledgement
    // byte and leaves the link's reply alone); on success its reply is in `reply`.
    support::Outcome<> interface_exchange(std::span<const std::uint8_t> request, std::uint8_t channel,
                                          transport::ReplyBuffer& reply);
    support::Outcome<> interface_exchange(std::span<const std::uint8_t> request, std::uint8_t channel,
                                          transport::ReplyBuffer& reply, std::uint32_t time_out_ms);

    // ---- reading the reply ----
    std::uint8_t read_byte();
    std::uint16_t read_word();  // big-endian; also left in the word register
    // ceil(n/2) words of packed bytes into `out` (n = its size), the earlier
    // byte of each word in its high half; false, with the link failed, when
    // the reply runs out first.
    bool read_packed_bytes(std::span<std::uint8_t> out);
    // The last byte or word read (0 after a failed read).
    std::uint32_t word_register() const { return word_register_; }
    // Kestrel link: the reply of the last successful send without its
    // acknowledgement byte (N bytes), independent of the read position.
    std::uint32_t reply_length() const { return static_cast<std::uint32_t>(reply_length_); }
    std::span<const std::uint8_t> reply_bytes() const { return {reply_.bytes.data(), reply_length_}; }
    // Wayfinder link: bytes the port has received and not yet read; Kestrel
    // link: reply bytes not yet read. 0 while the link has failed.
    std::uint32_t reply_pending();
    // True when the link is good; otherwise traces, and raises CommandException.
    bool check_link();
    // Called once a command's reply has been read to the end of its shape.
    // Kestrel link: a reply that held more than was read is not the answer to
    // this command, so the link fails as it does for a reply that ran out.
    // True when the link is (still) good.
    bool reply_ends_here();
    // For a caller that judged the reply's shape itself: fails the link as a
    // reply of the wrong length does.
    void reject_reply();

    // ---- probe operations ----
    std::uint16_t READ_CABLE_WORD(std::uint16_t address);  // Wayfinder link only; 0 on the Kestrel link
    void set_shift_speed(std::uint16_t speed);
    std::uint16_t shift_speed() const { return shift_speed_; }  // the speed set last
    void switch_to_updated_firmware();

    // ---- raw link access (the link test special features) ----
    void set_raw_send_time_out_ms(std::uint32_t time_out_ms) { raw_send_time_out_ms_ = time_out_ms; }
    std::uint32_t raw_send_time_out_ms() const { return raw_send_time_out_ms_; }
    // Runs special features 0x58004000..0x58004003, 0x59000000..0x59000003,
    // 0x59000010/11 (accepted, nothing done) and 0x58005555 (link throughput
    // test) to 0x5800555B (raw queue, send, read, check, time-out). False for
    // any other code, on a failed link test, a missing reference where one is
    // needed, or an exception inside.
    bool run_raw_link_feature(std::uint32_t code, std::uint32_t value1, std::int32_t value2, std::int32_t value3,
                              void* reference1, void* reference2);

private:
    void trace_with_prefix(std::string_view text) const;
    // Drops the link to failed and then traces `text` (so it carries the prefix).
    void fail_link(std::string_view text);
    // Appends a byte to the request of the current link kind; false (and the
    // link failed) when the request would outgrow its buffer.
    bool append_request_byte(std::uint8_t value);
    std::uint32_t read_reply(std::size_t count, std::string_view already_failed_text);

    void kestrel_send(std::uint8_t value, std::uint32_t time_out_ms);
    std::uint32_t kestrel_read(std::size_t count);
    void wayfinder_send(std::uint8_t value, std::uint32_t time_out_ms);
    // `ok` is false when the bytes did not come (the link has then failed).
    std::uint32_t wayfinder_read(std::size_t count, bool& ok);
    bool link_test(void* reference1, void* reference2);

    std::uint16_t status_ = k_link_good;
    std::unique_ptr<transport::Carrier> carrier_;
    LinkKind kind_ = LinkKind::none;
    PortClass port_class_ = PortClass::none;
    std::uint8_t subkind_ = k_subkind_kestrel;
    bool port_open_ = false;
    bool response_expected_ = true;
    ports::Medium medium_ = ports::Medium::parallel;
    WayfinderPort* wayfinder_port_ = nullptr;
    ports::PortManager* port_manager_ = nullptr;

    // Wayfinder link: the frame is built in place, header first.
    std::array<std::uint8_t, k_wayfinder_header_bytes + k_max_request_bytes> frame_;
    std::size_t payload_count_ = 0;

    // Kestrel link: request bytes waiting to go, and the last acknowledged
    // reply, which the carrier fills in place; interface requests in between
    // use their own buffers, so they cannot change what the reads serve.
    std::array<std::uint8_t, k_max_request_bytes> request_;
    std::size_t request_count_ = 0;
    transport::ReplyBuffer reply_;
    std::size_t reply_length_ = 0;
    std::size_t read_offset_ = 0;

    std::uint32_t word_register_ = 0;
    std::uint8_t channel_ = k_link_channel;
    std::uint8_t second_byte_increment_ = 0;
    std::uint32_t raw_send_time_out_ms_ = k_raw_send_default_time_out_ms;
    std::uint16_t shift_speed_ = 0;
    std::uint32_t link_test_runs_ = 0;
};

// `time_out_ms` + `extra_ms` without wrapping around.
std::uint32_t add_time_out(std::uint32_t time_out_ms, std::uint32_t extra_ms);

}  // namespace kestrel::link
