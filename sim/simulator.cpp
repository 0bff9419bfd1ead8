// SPDX-License-Identifier: MIT
#include "simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "usb_face.h"
#include "usb_frames.h"
#include "wire.h"

namespace kestrel::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Default bound on each programmer's request log; set_request_log_capacity changes it for all
// programmers.
constexpr std::size_t k_default_log_capacity = 4096;
// Size of the one receive buffer shared by every socket, which covers the largest UDP payload.
constexpr std::size_t k_receive_capacity = 65536;
// A broadcast can reach the wildcard socket twice (looped back locally and
// again through the veth pair); a repeat inside this window is the same one.
constexpr auto k_broadcast_repeat_window = std::chrono::milliseconds(1000);

// Owns one descriptor and closes it on destruction or reset. It is move-only, and a moved-from Fd
// holds -1, so it closes nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Reads errno at the moment of the call, so it must come before anything else that may change
// errno.
std::string errno_text() { return std::strerror(errno); }

// Throws SimError for anything inet_pton does not read as dotted IPv4. The port is stored in
// network byte order.
sockaddr_in make_address(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) throw SimError("not an IPv4 address: " + ip);
    return address;
}

// Nonblocking so the read loops stop when the queue is empty. With broadcast set, IP_PKTINFO
// reports each datagram's destination address, which read_discovery_socket needs to tell broadcast
// from unicast. On a bind failure the Fd closes the socket as the exception leaves.
Fd bound_udp_socket(const std::string& ip, std::uint16_t port, bool broadcast) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw SimError("cannot create a UDP socket: " + errno_text());
    const int on = 1;
    // Every programmer and the discovery listener share port 8738.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (broadcast) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    const sockaddr_in address = make_address(ip, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw SimError("cannot bind " + ip + ":" + std::to_string(port) + ": " + errno_text());
    return fd;
}

bool is_broadcast_destination(in_addr destination) {
    const std::uint32_t value = ntohl(destination.s_addr);
    return value == 0xFFFFFFFFU || (value & 0xFF) == 0xFF;
}

// Address and port exactly as sockaddr_in holds them, in network order. The defaulted ordering
// lets it key std::map.
struct PeerKey {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    auto operator<=>(const PeerKey&) const = default;
};

PeerKey key_of(const sockaddr_in& peer) { return PeerKey{peer.sin_addr.s_addr, peer.sin_port}; }

// Who sent a request, as ProgrammerState::requester names it: a UDP peer by
// its address and port, the serial line as one host, a USB host by its number.
constexpr std::uint64_t k_serial_host = 1ull << 62;
// The address sits in bits 16 to 47 and the port in the low 16 bits, so a UDP host never reaches
// bits 62 and 63, where the serial and USB tags sit. For example, usb_host(5) is 2<<62 | 5 and can
// equal no udp_host value.
std::uint64_t udp_host(const sockaddr_in& peer) {
    return std::uint64_t{peer.sin_addr.s_addr} << 16 | peer.sin_port;
}
std::uint64_t usb_host(int host) { return 2ull << 62 | static_cast<std::uint32_t>(host); }

// The last answered block for one peer: its number, the request bytes a resend must match, and the
// reply to repeat.
struct Answered {
    std::uint16_t block = 0;
    std::vector<std::uint8_t> request;  // channel byte and command bytes
    Reply reply;
};

// The last blocks a peer had executed, to tell when one runs a second time.
// Far more blocks than a host can have in flight, few enough to stay clear of
// the block number wrapping around.
struct RecentBlocks {
    struct Run {
        std::uint16_t block = 0;
        std::vector<std::uint8_t> request;  // channel byte and command bytes
    };
    // A ring of 64 runs. next and count together let note_run_again scan only the slots already
    // filled.
    std::array<Run, 64> runs;
    std::size_t next = 0;   // the slot the next run overwrites
    std::size_t count = 0;  // slots in use
};

// Everything one simulated programmer holds: its state and handlers, the sockets and buffers of
// each face it has, and fault bookkeeping. Impl keeps each one behind a unique_ptr, so references
// stay valid while more programmers are added.
struct Programmer {
    ProgrammerState state;
    ProgrammerConfig config;
    CommandTable table = default_command_table();
    std::deque<RequestRecord> log;

    Fd udp;
    sockaddr_in udp_address{};
    std::map<PeerKey, Answered> answered;
    std::map<PeerKey, RecentBlocks> recently_run;
    Fd stray;
    std::string stray_bound_to;

    // Drawn by lost(). set_faults reseeds it, so a loss pattern can be replayed.
    std::mt19937 loss_draws;

    Fd pty_master;
    Fd pty_slave;  // held open so the line keeps our raw settings and the master never sees a hang-up
    std::string serial_path;
    wire::SerialFrameParser parser;
    // Bytes still waiting for the pseudo-terminal. While this is nonempty, the I/O thread also
    // polls for POLLOUT.
    std::vector<std::uint8_t> serial_out;

    bool usb_attached = false;
    std::optional<Clock::time_point> usb_reattach_at;  // after a reset over USB
    std::map<int, usb::FrameAssembler> usb_hosts;      // by double connection
    std::unique_ptr<WayfinderProbe> probe;             // set when the USB face plays a probe
};

const char* face_name(Face face) {
    switch (face) {
    case Face::udp: return "udp";
    case Face::serial: return "serial";
    case Face::usb: return "usb";
    }
    return "?";
}

kx_usb_device_info usb_info(const UsbConfig& config) {
    return kx_usb_device_info{config.vendor, config.product, config.firmware, config.interface_number, 0};
}

// Recognises the request by channel and first command byte only. An empty command never matches.
bool is_reset_request(std::uint8_t channel, const std::vector<std::uint8_t>& command) {
    return channel == k_channel_interface_control && !command.empty() && command[0] == 0x03;
}

// A send waiting in Impl::schedule. programmer is the 1-based id that is looked up again when the
// send is due.
struct Scheduled {
    Clock::time_point due;
    std::uint64_t sequence = 0;
    int programmer = 0;
    bool serial = false;
    bool from_stray = false;
    sockaddr_in to{};
    std::vector<std::uint8_t> bytes;
};

// Fills in only a MAC the caller did not set. Programmer 3 gets 02:4B:58:00:00:03, and ids above
// 65535 repeat in the last two bytes.
void derive_identity_defaults(Identity& identity, int id) {
    if (!identity.mac_set) {
        identity.mac = {0x02, 0x4B, 0x58, 0x00, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        identity.mac_set = true;
    }
}

// Upper-case hex pairs separated by spaces, at most limit of them. For example, 30 bytes with the
// default limit give 24 pairs followed by " ...".
std::string hex_bytes(std::span<const std::uint8_t> bytes, std::size_t limit = 24) {
    std::string text;
    char piece[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(piece, sizeof piece, "%02X", bytes[i]);
        if (i) text += ' ';
        text += piece;
    }
    if (bytes.size() > limit) text += " ...";
    return text;
}

}  // namespace

// Shared by the control side and the I/O thread, always under mutex. The mutex is recursive, so a
// handler or log sink running under the lock can call back into Simulator methods from that same
// thread.
struct Simulator::Impl {
    mutable std::recursive_mutex mutex;
    // Notified after each pass of the I/O thread and by stop, which wakes wait_until to test its
    // predicate again.
    mutable std::condition_variable_any changed;
    std::vector<std::unique_ptr<Programmer>> programmers;
    Fd discovery;
    Fd wake;
    // Delayed sends, kept in no particular order. run_due orders them by due time and then
    // sequence.
    std::vector<Scheduled> schedule;
    std::uint64_t next_sequence = 0;
    std::function<void(const std::string&)> log_sink;
    std::unique_ptr<UsbFace> usb;
    std::size_t log_capacity = k_default_log_capacity;
    bool stopping = false;
    std::thread thread;

    // Ids are 1-based positions in programmers; any other id throws SimError.
    Programmer& programmer(int id) {
        if (id < 1 || static_cast<std::size_t>(id) > programmers.size()) {
            throw SimError("no programmer with id " + std::to_string(id));
        }
        return *programmers[static_cast<std::size_t>(id - 1)];
    }

    void note(const Programmer& p, const std::string& text) {
        if (log_sink) log_sink("[" + std::to_string(p.state.id) + " " + p.state.identity.name + "] " + text);
    }
    // For lines written on every request: built only when someone reads them,
    // so that a simulator serving many programmers spends its time answering.
    template <typename MakeText>
    void note_lazily(const Programmer& p, MakeText make_text) {
        // The text lambda runs only when a sink is set, so its formatting costs nothing otherwise.
        if (log_sink) note(p, make_text());
    }

    // Adds one to the eventfd counter, so a blocked poll in run returns and rebuilds its
    // descriptor set. The write's result is not needed, because any nonzero count wakes the poll.
    void poke() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake.get(), &one, sizeof one);
    }

    // Whether the loss switch swallows the datagram at hand.
    bool lost(Programmer& p) {
        // A setting of 0 or less never loses anything, and 100 loses everything without drawing a
        // number. At 30, a draw from 0 to 99 loses the datagram when it is below 30. Every loss is
        // counted.
        if (p.state.faults.loss_percent <= 0) return false;
        if (p.state.faults.loss_percent < 100 && std::uniform_int_distribution<int>(0, 99)(p.loss_draws) >= p.state.faults.loss_percent)
            return false;
        ++p.state.counters.datagrams_lost;
        return true;
    }

    // ---- outgoing -------------------------------------------------------

    void send_now(Programmer& p, const Scheduled& item) {
        // Serial bytes queue behind anything not yet written, so frames keep their order on the
        // line.
        if (item.serial) {
            p.serial_out.insert(p.serial_out.end(), item.bytes.begin(), item.bytes.end());
            flush_serial(p);
            return;
        }
        // A stray socket that could not be bound, or a programmer without UDP, has fd -1 and sends
        // nothing.
        const int fd = item.from_stray ? p.stray.get() : p.udp.get();
        if (fd < 0) return;
        // Replies go only to peers on this machine's loopback or the test network.
        if (!is_allowed_address(item.to.sin_addr)) return;
        ::sendto(fd, item.bytes.data(), item.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&item.to),
                 sizeof item.to);
    }

    void emit(Programmer& p, bool serial, const sockaddr_in& to, std::vector<std::uint8_t> bytes,
              std::chrono::milliseconds delay, bool from_stray = false) {
        // The sequence number breaks ties between items due at the same instant, so they go out in
        // the order emitted.
        Scheduled item{Clock::now() + delay, next_sequence++, p.state.id, serial, from_stray, to, std::move(bytes)};
        // A zero delay sends from within the caller. A delayed item waits for run_due, and run
        // recomputes its poll timeout on every pass, so the item is picked up.
        if (delay.count() <= 0) {
            send_now(p, item);
        } else {
            schedule.push_back(std::move(item));
        }
    }

    void run_due() {
        const auto now = Clock::now();
        std::vector<Scheduled> due;
        // Items not yet due stay at the front in their order. The due tail is moved out and erased
        // from schedule before anything is sent.
        auto split = std::stable_partition(schedule.begin(), schedule.end(),
                                           [&](const Scheduled& item) { return item.due > now; });
        due.assign(std::make_move_iterator(split), std::make_move_iterator(schedule.end()));
        schedule.erase(split, schedule.end());
        std::sort(due.begin(), due.end(), [](const Scheduled& a, const Scheduled& b) {
            return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
        // With due times sorted and then sequence, two replies due at the same moment go out in
        // the order emit was called.
        for (const Scheduled& item : due) send_now(programmer(item.programmer), item);
    }

    void flush_serial(Programmer& p) {
        while (!p.serial_out.empty()) {
            // A partial write removes only what was written, so the remainder goes out first next
            // time.
            const ssize_t written = ::write(p.pty_master.get(), p.serial_out.data(), p.serial_out.size());
            if (written <= 0) return;  // full: poll tells us when to go on
            p.serial_out.erase(p.serial_out.begin(), p.serial_out.begin() + written);
        }
    }

    // Returns false, with a log line, when the address is refused or cannot be bound; the stray
    // datagrams are then skipped.
    bool ensure_stray_socket(Programmer& p) {
        std::string from = p.state.faults.stray_from;
        if (from.empty()) from = p.config.ip.rfind("10.77.0.", 0) == 0 ? "10.77.0.1" : "127.0.0.254";
        // An existing socket is kept while the address is unchanged. Otherwise a new socket on an
        // ephemeral port replaces it.
        if (p.stray && p.stray_bound_to == from) return true;
        if (!is_allowed_address(from)) {
            note(p, "stray address refused: " + from);
            return false;
        }
        try {
            p.stray = bound_udp_socket(from, 0, false);
            p.stray_bound_to = from;
            return true;
        } catch (const SimError& error) {
            note(p, error.what());
            return false;
        }
    }

    void send_ack(Programmer& p, const sockaddr_in& to, std::uint16_t type, std::uint16_t block) {
        // Only ACKs count against drop_acks, while NAKs always meet the loss switch. Withholding
        // comes before the loss draw, so a withheld ACK uses up no random number.
        if (type == wire::k_type_ack && p.state.faults.drop_acks > 0) {
            --p.state.faults.drop_acks;
            note(p, "fault: ACK withheld");
            return;
        }
        if (lost(p)) {
            note(p, "loss: ACK or NAK of block " + std::to_string(block) + " lost");
            return;
        }
        if (type == wire::k_type_ack) ++p.state.counters.acks_sent;
        else ++p.state.counters.naks_sent;
        // Sent after ack_delay. Because the reply uses its own delay, the ACK can arrive after the
        // reply.
        emit(p, false, to, wire::ack_datagram(type, block), p.state.faults.ack_delay);
    }

    void send_reply(Programmer& p, bool serial, const sockaddr_in& to, std::uint16_t block, const Reply& reply) {
        // A reply marked not to be sent uses up no fault counter.
        if (!reply.send) return;
        if (p.state.faults.drop_replies > 0) {
            --p.state.faults.drop_replies;
            note(p, "fault: reply withheld");
            return;
        }
        std::vector<std::uint8_t> bytes =
            serial ? wire::serial_reply_frame(reply.payload) : wire::reply_datagram(block, reply.payload);
        // Truncation cuts serial frames too. A truncate_to larger than the frame leaves the frame
        // whole.
        if (p.state.faults.truncate_replies > 0) {
            --p.state.faults.truncate_replies;
            bytes.resize(std::min(bytes.size(), p.state.faults.truncate_to));
            note(p, "fault: reply cut to " + std::to_string(bytes.size()) + " bytes");
        }
        // The stray datagrams go out even when the real reply is then lost below.
        if (!serial && p.state.faults.stray_replies > 0) {
            --p.state.faults.stray_replies;
            if (ensure_stray_socket(p)) {
                // Same type and block number as the real answer, from the wrong
                // address: a host must not take either for the programmer's.
                emit(p, false, to, wire::ack_datagram(wire::k_type_ack, block), p.state.faults.reply_delay, true);
                const std::string stray_text = "STRAY";
                emit(p, false, to,
                     wire::reply_datagram(block, std::span(reinterpret_cast<const std::uint8_t*>(stray_text.data()),
                                                           stray_text.size())),
                     p.state.faults.reply_delay, true);
                note(p, "fault: stray datagrams from " + p.stray_bound_to);
            }
        }
        // The loss switch applies to UDP only, so serial replies are never lost.
        if (!serial && lost(p)) {
            note(p, "loss: reply to block " + std::to_string(block) + " lost");
            return;
        }
        // Counts only replies handed to emit, after every fault has had its turn.
        ++p.state.counters.replies_sent;
        emit(p, serial, to, std::move(bytes), p.state.faults.reply_delay);
    }

    // ---- incoming -------------------------------------------------------

    void trim_log(Programmer& p) {
        while (p.log.size() > log_capacity) p.log.pop_front();
    }

    // Either the silent fault or an offline_until still in the future makes every face ignore
    // input.
    bool offline(Programmer& p) {
        return p.state.faults.silent || Clock::now() < p.state.offline_until;
    }

    Reply execute(Programmer& p, Face face, std::uint8_t channel, std::span<const std::uint8_t> command,
                  std::uint64_t host) {
        const Request request{face, channel, command};
        // Set before dispatch so handlers can tell which host asked.
        p.state.requester = host;
        bool known = false;
        // known comes back false when no handler matched. The request is counted and logged all
        // the same.
        Reply reply = p.table.dispatch(p.state, request, &known);
        ++p.state.counters.requests_executed;
        if (!known) ++p.state.counters.unknown_requests;
        p.log.push_back(RequestRecord{face, channel, std::vector<std::uint8_t>(command.begin(), command.end())});
        trim_log(p);
        note_lazily(p, [&] {
            return std::string(face_name(face)) + " ch" + std::to_string(channel) + " [" +
                   hex_bytes(command) + "]" + (known ? "" : " (unknown)") + " -> " +
                   (reply.send ? "[" + hex_bytes(reply.payload) + "]" : "no reply");
        });
        return reply;
    }

    // Checks run in this order: source address and offline state, the loss switch, then the
    // header. A datagram whose type is neither data nor data resent, or that has no byte at offset
    // 4 for the channel, is only counted.
    void on_datagram(Programmer& p, const sockaddr_in& from, std::span<const std::uint8_t> data, bool broadcast) {
        if (!is_allowed_address(from.sin_addr) || offline(p)) {
            ++p.state.counters.ignored_datagrams;
            return;
        }
        if (lost(p)) {
            note(p, "loss: incoming datagram lost");
            return;
        }
        const auto header = wire::parse_header(data);
        if (!header || data.size() < 5 ||
            (header->type != wire::k_type_data && header->type != wire::k_type_data_resent)) {
            ++p.state.counters.ignored_datagrams;
            return;
        }
        if (broadcast && p.state.faults.ignore_discovery) {
            ++p.state.counters.ignored_datagrams;
            return;
        }
        // Offset 4 holds the channel and the rest is the command. request spans both, in the form
        // Answered and RecentBlocks store.
        const std::uint8_t channel = data[4];
        const std::span<const std::uint8_t> command = data.subspan(5);
        const std::span<const std::uint8_t> request = data.subspan(4);

        // The NAK fault applies to unicast blocks only. Those blocks are not executed, so the host
        // must send them again.
        if (!broadcast && p.state.faults.nak_blocks > 0) {
            --p.state.faults.nak_blocks;
            note(p, "fault: NAK block " + std::to_string(header->block));
            send_ack(p, from, wire::k_type_nak, header->block);
            return;
        }
        // A block the host sends again (its ACK or reply went missing) is
        // answered again from what it got the first time. The request bytes
        // are part of the match because a host reuses a block number after
        // a command that expected no reply.
        auto answered = p.answered.find(key_of(from));
        if (!broadcast && answered != p.answered.end() && answered->second.block == header->block &&
            std::equal(request.begin(), request.end(), answered->second.request.begin(),
                       answered->second.request.end())) {
            ++p.state.counters.duplicates_answered;
            note(p, "resent block " + std::to_string(header->block) + " answered again");
            send_ack(p, from, wire::k_type_ack, header->block);
            send_reply(p, false, from, header->block, answered->second.reply);
            return;
        }

        // The ACK goes out before the command runs.
        send_ack(p, from, wire::k_type_ack, header->block);
        if (!broadcast) note_run_again(p, from, header->block, request);
        Reply reply = execute(p, Face::udp, channel, command, udp_host(from));
        const bool identity_query = channel == k_channel_interface && !command.empty() && command[0] == 0x20;
        if (broadcast) {
            ++p.state.counters.discovery_answers;
        } else {
            // Counted only when the command has more bytes than its first one.
            if (identity_query && command.size() > 1) ++p.state.counters.presence_answers;
            // Kept in place: its buffers are reused from one request to the next.
            Answered& kept = p.answered[key_of(from)];
            kept.block = header->block;
            kept.request.assign(request.begin(), request.end());
            kept.reply.send = reply.send;
            kept.reply.payload.assign(reply.payload.begin(), reply.payload.end());
        }
        send_reply(p, false, from, header->block, reply);
    }

    // One receive buffer for every socket: all reads happen on the I/O
    // thread, and clearing 64 KB per datagram would cost more than answering it.
    std::vector<std::uint8_t> receive_buffer = std::vector<std::uint8_t>(k_receive_capacity);

    // Matches on block number and exact request bytes among up to 64 earlier runs from this peer.
    // Slots fill from 0 before next wraps, so scanning 0 to count-1 covers every stored run. After
    // 64 runs, next is back at 0 and count stays 64.
    void note_run_again(Programmer& p, const sockaddr_in& from, std::uint16_t block,
                        std::span<const std::uint8_t> request) {
        RecentBlocks& recent = p.recently_run[key_of(from)];
        for (std::size_t i = 0; i < recent.count; ++i) {
            const RecentBlocks::Run& run = recent.runs[i];
            if (run.block == block && std::equal(request.begin(), request.end(), run.request.begin(), run.request.end())) {
                ++p.state.counters.blocks_run_again;
                note(p, "block " + std::to_string(block) + " executed again");
                break;
            }
        }
        // Overwrites the oldest in place, reusing its buffer.
        RecentBlocks::Run& slot = recent.runs[recent.next];
        slot.block = block;
        slot.request.assign(request.begin(), request.end());
        recent.next = (recent.next + 1) % recent.runs.size();
        recent.count = std::min(recent.count + 1, recent.runs.size());
    }

    // Reads until recvfrom fails, which on this nonblocking socket means the queue is empty. One
    // wake-up from poll therefore drains every waiting datagram.
    void read_programmer_socket(Programmer& p) {
        std::vector<std::uint8_t>& buffer = receive_buffer;
        for (;;) {
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t count = ::recvfrom(p.udp.get(), buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &from_length);
            if (count < 0) return;
            on_datagram(p, from, std::span(buffer.data(), static_cast<std::size_t>(count)), false);
        }
    }

    struct BroadcastSeen {
        PeerKey peer;
        std::uint16_t block = 0;
        Clock::time_point at{};
    };
    std::deque<BroadcastSeen> recent_broadcasts;

    // A datagram from the same sender with the same block number within a second counts as a
    // repeat, whatever its content. Old entries are pruned from the front, because they are
    // appended in time order. A datagram with an unreadable header is neither a repeat nor
    // remembered.
    bool repeated_broadcast(const sockaddr_in& from, std::span<const std::uint8_t> data) {
        const auto header = wire::parse_header(data);
        if (!header) return false;
        const auto now = Clock::now();
        while (!recent_broadcasts.empty() && now - recent_broadcasts.front().at > k_broadcast_repeat_window)
            recent_broadcasts.pop_front();
        for (const BroadcastSeen& seen : recent_broadcasts)
            if (seen.peer == key_of(from) && seen.block == header->block) return true;
        recent_broadcasts.push_back(BroadcastSeen{key_of(from), header->block, now});
        return false;
    }

    void read_discovery_socket() {
        std::vector<std::uint8_t>& buffer = receive_buffer;
        for (;;) {
            sockaddr_in from{};
            iovec io{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // Drains the socket the same way read_programmer_socket does.
            const ssize_t count = ::recvmsg(discovery.get(), &message, 0);
            if (count < 0) return;
            bool broadcast = false;
            // The destination address comes from IP_PKTINFO, which bound_udp_socket enables for
            // this socket only.
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    broadcast = is_broadcast_destination(info.ipi_addr);
                }
            }
            // Unicast to an address nobody plays lands here too; real
            // hardware would not be there to answer it either.
            if (!broadcast) continue;
            const std::span<const std::uint8_t> data(buffer.data(), static_cast<std::size_t>(count));
            if (repeated_broadcast(from, data)) continue;
            // Every programmer with a UDP face answers the broadcast, in id order.
            for (auto& p : programmers)
                if (p->udp) on_datagram(*p, from, data, true);
        }
    }

    // Reads until the nonblocking terminal has nothing left, feeding every chunk to the parser,
    // which may return several frames or none.
    void read_serial(Programmer& p) {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t count = ::read(p.pty_master.get(), buffer, sizeof buffer);
            if (count <= 0) return;
            // Decided once per chunk. Frames are still parsed while offline, so the parser stays
            // in step with the byte stream.
            const bool ignore = offline(p);
            for (wire::SerialFrame& frame : p.parser.feed(std::span(buffer, static_cast<std::size_t>(count)))) {
                if (ignore) {
                    ++p.state.counters.ignored_datagrams;
                    continue;
                }
                if (!frame.valid) {
                    ++p.state.counters.serial_bad_frames;
                    note(p, "serial frame with a bad length or check byte dropped");
                    continue;
                }
                ++p.state.counters.serial_frames;
                const Reply reply = execute(p, Face::serial, frame.channel, frame.command, k_serial_host);
                // Serial replies need no address or block number, hence the empty sockaddr and the
                // 0.
                send_reply(p, true, sockaddr_in{}, 0, reply);
            }
        }
    }

    // ---- USB ------------------------------------------------------------

    UsbFace::Hooks usb_hooks() {
        UsbFace::Hooks hooks;
        // Lists the programmers whose USB face is enabled and attached, under the id they use on
        // the bus.
        hooks.attached = [this] {
            std::vector<std::pair<std::uint32_t, kx_usb_device_info>> devices;
            for (const auto& p : programmers) {
                if (p->config.usb.enabled && p->usb_attached)
                    devices.emplace_back(static_cast<std::uint32_t>(p->state.id), usb_info(p->config.usb));
            }
            return devices;
        };
        hooks.transfer = [this](int host, std::uint32_t id, std::span<const std::uint8_t> bytes) {
            on_usb_transfer(host, id, bytes);
        };
        // A closed host connection drops its half-assembled frames on every programmer.
        hooks.closed = [this](int host) {
            for (auto& p : programmers) p->usb_hosts.erase(host);
        };
        return hooks;
    }

    // Treats id as the 1-based programmer id. A detached or USB-less programmer gives nullptr, so
    // transfers to it are silently ignored.
    Programmer* usb_programmer(std::uint32_t id) {
        if (id < 1 || id > programmers.size()) return nullptr;
        Programmer* p = programmers[id - 1].get();
        return p->config.usb.enabled && p->usb_attached ? p : nullptr;
    }

    void set_usb_attached(Programmer& p, bool attached) {
        // Clearing this first lets an explicit attach or detach cancel a pending automatic
        // re-attach.
        p.usb_reattach_at.reset();
        if (p.usb_attached == attached) return;
        p.usb_attached = attached;
        // A replugged device knows nothing of half-sent frames or old sequence numbers.
        p.usb_hosts.clear();
        note(p, attached ? "usb attached" : "usb detached");
        // With no USB face serving, only the flag changes; no announcement is made.
        if (!usb) return;
        const auto id = static_cast<std::uint32_t>(p.state.id);
        if (attached) usb->announce_attached(id, usb_info(p.config.usb));
        else usb->announce_detached(id);
    }

    // Bytes arrive in pieces, and only a complete frame is executed. A reply follows unless the
    // request is a reset or the device goes offline, and in those two cases it is unplugged.
    void on_usb_transfer(int host, std::uint32_t id, std::span<const std::uint8_t> bytes) {
        Programmer* found = usb_programmer(id);
        if (!found) return;
        Programmer& p = *found;
        if (offline(p)) {
            ++p.state.counters.ignored_datagrams;
            return;
        }
        // One assembler per host connection, created on first use with the configured firmware.
        auto& assembler = p.usb_hosts.try_emplace(host, p.config.usb.firmware).first->second;
        usb::FrameAssembler::Result result = assembler.feed(bytes);
        if (result.outcome == usb::FrameAssembler::Outcome::partial) return;
        if (result.outcome == usb::FrameAssembler::Outcome::bad) {
            ++p.state.counters.usb_bad_frames;
            note_lazily(p, [&] { return "usb frame refused: [" + hex_bytes(bytes) + "]"; });
            return;
        }
        ++p.state.counters.usb_frames;
        const usb::HostFrame& frame = result.frame;
        if (p.probe) {
            serve_probe(p, host, frame);
            return;
        }
        // The reset request is executed first, so its handler runs, and only then is the device
        // unplugged.
        const Reply reply = execute(p, Face::usb, frame.channel, frame.command, usb_host(host));
        // A reset unplugs the device until it has restarted; it does not answer.
        if (is_reset_request(frame.channel, frame.command)) {
            unplug_until_online(p);
            return;
        }
        send_usb_reply(p, host, frame.framing, reply);
        // A firmware reboot (or a power loss) answers first, then the device is gone.
        if (offline(p)) unplug_until_online(p);
    }

    void unplug_until_online(Programmer& p) {
        set_usb_attached(p, false);
        // Re-attaches once offline_until has passed, or at the end of the current I/O pass if it
        // already has.
        p.usb_reattach_at = std::max(p.state.offline_until, Clock::now());
    }

    // A probe's frame carries one link command whole; the standard framing took
    // its first byte for a channel byte, so the command is put back together.
    void serve_probe(Programmer& p, int host, const usb::HostFrame& frame) {
        // For example, a frame with channel byte A and command B C becomes the payload A B C.
        std::vector<std::uint8_t> payload{frame.channel};
        payload.insert(payload.end(), frame.command.begin(), frame.command.end());
        // The probe receives pointers to the two fault counters, so it can use them up itself.
        const WayfinderProbe::Answer answer =
            p.probe->answer(payload, WayfinderProbeFaults{&p.state.faults.wf_erase_fail, &p.state.faults.wf_program_fail});
        // Counted and logged as execute does, except that unknown_requests is never raised.
        ++p.state.counters.requests_executed;
        p.log.push_back(RequestRecord{Face::usb, frame.channel, frame.command});
        trim_log(p);
        note_lazily(p, [&] {
            return "probe [" + hex_bytes(payload) + "] -> " +
                   (answer.restarts ? "restart" : answer.reply ? "[" + hex_bytes(answer.payload) + "]" : "no reply");
        });
        if (answer.restarts) {
            // Off the bus and straight back, as a probe that has rebooted.
            set_usb_attached(p, false);
            // With now as the time, reattach_due brings the device back at the end of the current
            // I/O pass.
            p.usb_reattach_at = Clock::now();
            return;
        }
        send_usb_reply(p, host, frame.framing, Reply{answer.reply, answer.payload});
    }

    // Applies drop_replies as send_reply does, then at most one kind of frame damage before
    // handing the frame to the USB face.
    void send_usb_reply(Programmer& p, int host, usb::Framing framing, const Reply& reply) {
        if (!reply.send) return;
        if (p.state.faults.drop_replies > 0) {
            --p.state.faults.drop_replies;
            note(p, "fault: reply withheld");
            return;
        }
        usb::ReplyDamage damage = usb::ReplyDamage::none;
        // wrong_marker takes precedence, so one reply uses up at most one damage fault and the
        // other waits for a later reply.
        if (p.state.faults.usb_wrong_marker > 0) {
            --p.state.faults.usb_wrong_marker;
            damage = usb::ReplyDamage::wrong_marker;
            note(p, "fault: usb reply with a wrong marker");
        } else if (p.state.faults.usb_length_overrun > 0) {
            --p.state.faults.usb_length_overrun;
            damage = usb::ReplyDamage::length_overrun;
            note(p, "fault: usb reply whose length overruns the frame");
        }
        ++p.state.counters.usb_replies;
        usb->send_reply(host, static_cast<std::uint32_t>(p.state.id), usb::reply_frame(framing, reply.payload, damage));
    }

    std::optional<Clock::time_point> next_usb_reattach() const {
        std::optional<Clock::time_point> earliest;
        for (const auto& p : programmers) {
            if (p->usb_reattach_at && (!earliest || *p->usb_reattach_at < *earliest)) earliest = p->usb_reattach_at;
        }
        return earliest;
    }

    void reattach_due() {
        const auto now = Clock::now();
        for (auto& p : programmers) {
            if (p->usb_reattach_at && *p->usb_reattach_at <= now) set_usb_attached(*p, true);
        }
    }

    // ---- the I/O thread -------------------------------------------------

    enum class Source { wake, discovery, udp, serial, usb };

    // Milliseconds until the earliest of the scheduled sends and USB
    // re-attaches; -1 when nothing is due.
    int poll_timeout() const {
        std::optional<Clock::time_point> earliest = next_usb_reattach();
        for (const Scheduled& item : schedule) {
            if (!earliest || item.due < *earliest) earliest = item.due;
        }
        if (!earliest) return -1;
        // Rounded up so poll never wakes just before a send is due. A time already passed gives 0,
        // and a wait longer than a minute is capped at 60000 and recomputed on the next pass.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60000));
    }

    // Each pass builds the descriptor list under the lock and polls without it, so control calls
    // can take the mutex in the meantime. It then handles the ready descriptors, due sends and
    // re-attaches under the lock again. sources runs parallel to fds, index for index.
    void run() {
        std::vector<pollfd> fds;
        std::vector<std::pair<Source, Programmer*>> sources;
        for (;;) {
            int timeout_ms = -1;
            {
                std::lock_guard lock(mutex);
                // Checked on both sides of poll. stop sets it and pokes wake, so the thread ends
                // within one pass.
                if (stopping) return;
                fds.clear();
                sources.clear();
                fds.push_back({wake.get(), POLLIN, 0});
                sources.emplace_back(Source::wake, nullptr);
                if (discovery) {
                    fds.push_back({discovery.get(), POLLIN, 0});
                    sources.emplace_back(Source::discovery, nullptr);
                }
                for (auto& p : programmers) {
                    if (p->udp) {
                        fds.push_back({p->udp.get(), POLLIN, 0});
                        sources.emplace_back(Source::udp, p.get());
                    }
                    if (p->pty_master) {
                        // POLLOUT is requested only while serial bytes are waiting, so a writable
                        // terminal does not keep poll from blocking.
                        const short events = static_cast<short>(POLLIN | (p->serial_out.empty() ? 0 : POLLOUT));
                        fds.push_back({p->pty_master.get(), events, 0});
                        sources.emplace_back(Source::serial, p.get());
                    }
                }
                if (usb) {
                    usb->add_poll_entries(fds);
                    // The USB face appends its own entries, and sources is padded so that each of
                    // them maps to Source::usb.
                    sources.resize(fds.size(), {Source::usb, nullptr});
                }
                timeout_ms = poll_timeout();
            }
            const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
            // Any poll error other than an interrupt ends the I/O thread.
            if (ready < 0 && errno != EINTR) return;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
                    if (fds[i].revents == 0) continue;
                    // The Programmer pointer stays valid even if add_programmer grew the vector
                    // while poll ran, because each programmer lives behind a unique_ptr.
                    auto [source, p] = sources[i];
                    switch (source) {
                    case Source::wake: {
                        std::uint64_t value = 0;
                        // Reading resets the eventfd counter, so the next poll blocks again.
                        [[maybe_unused]] auto ignored = ::read(wake.get(), &value, sizeof value);
                        break;
                    }
                    case Source::discovery: read_discovery_socket(); break;
                    case Source::udp: read_programmer_socket(*p); break;
                    case Source::serial:
                        if (fds[i].revents & POLLIN) read_serial(*p);
                        if (fds[i].revents & POLLOUT) flush_serial(*p);
                        break;
                    case Source::usb:
                        if (usb) usb->on_ready(fds[i].fd);
                        break;
                    }
                }
                // Runs on every pass, including a pass woken only by the timeout.
                run_due();
                reattach_due();
            }
            // Done outside the lock, so waiters in wait_until can take the lock at once.
            changed.notify_all();
        }
    }

    // master and slave move into p only at the end, so a throw before then leaves p unchanged and
    // closes whatever was opened.
    void open_serial(Programmer& p) {
        Fd master(::posix_openpt(O_RDWR | O_NOCTTY));
        if (!master) throw SimError("cannot create a pseudo-terminal: " + errno_text());
        ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
        ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
        if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
            throw SimError("cannot unlock the pseudo-terminal: " + errno_text());
        char name[256] = {};
        if (::ptsname_r(master.get(), name, sizeof name) != 0)
            throw SimError("cannot name the pseudo-terminal: " + errno_text());
        Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave) throw SimError(std::string("cannot open ") + name + ": " + errno_text());
        // Raw from the start: echo or newline translation on the line would
        // corrupt frames before the host gets round to setting it up.
        termios settings{};
        ::tcgetattr(slave.get(), &settings);
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, B115200);
        ::cfsetospeed(&settings, B115200);
        ::tcsetattr(slave.get(), TCSANOW, &settings);
        ::tcsetattr(master.get(), TCSANOW, &settings);
        if (!p.config.serial_link.empty()) {
            struct stat info {};
            // An existing path is replaced only when it is a symbolic link; a regular file there
            // makes the call throw.
            if (::lstat(p.config.serial_link.c_str(), &info) == 0) {
                if (!S_ISLNK(info.st_mode))
                    throw SimError("will not replace " + p.config.serial_link + ": not a symbolic link");
                ::unlink(p.config.serial_link.c_str());
            }
            if (::symlink(name, p.config.serial_link.c_str()) != 0)
                throw SimError("cannot create link " + p.config.serial_link + ": " + errno_text());
        }
        p.pty_master = std::move(master);
        p.pty_slave = std::move(slave);
        p.serial_path = name;
    }
};

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {
    // Created before the thread starts, because run polls it from its first pass.
    impl_->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!impl_->wake) throw SimError("cannot create an event descriptor: " + errno_text());
    // The thread captures this, so it must be joined before the Simulator is destroyed, which the
    // destructor does through stop.
    impl_->thread = std::thread([this] { impl_->run(); });
}

Simulator::~Simulator() {
    stop();
    // serial_path is set only after open_serial has made the link, so only links this simulator
    // made are removed.
    for (auto& p : impl_->programmers) {
        if (!p->config.serial_link.empty() && !p->serial_path.empty()) ::unlink(p->config.serial_link.c_str());
    }
}

void Simulator::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the lock so the thread sees it at its next check.
        impl_->stopping = true;
    }
    impl_->poke();
    // The thread is joinable only the first time; a later stop only sets the flag and pokes again.
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->changed.notify_all();
}

int Simulator::add_programmer(const ProgrammerConfig& config) {
    // Checks that need no shared state run before the lock is taken.
    if (config.ip.empty() && !config.serial && !config.usb.enabled)
        throw SimError("a programmer needs an address, a serial line, a USB face or several of them");
    if (!config.ip.empty() && !is_allowed_address(config.ip))
        throw SimError("address " + config.ip + " refused: only 127.0.0.0/8 and 10.77.0.1-254 may be used");
    std::lock_guard lock(impl_->mutex);
    for (const auto& other : impl_->programmers) {
        if (!config.ip.empty() && other->config.ip == config.ip)
            throw SimError("address " + config.ip + " is already taken by programmer " +
                           std::to_string(other->state.id));
    }
    auto p = std::make_unique<Programmer>();
    p->config = config;
    // Ids follow insertion order starting at 1, which matches programmer()'s indexing.
    p->state.id = static_cast<int>(impl_->programmers.size()) + 1;
    p->state.identity = config.identity;
    p->state.device = config.device;
    p->state.address = config.ip;
    if (config.wayfinder_probe) p->probe = std::make_unique<WayfinderProbe>(*config.wayfinder_probe);
    derive_identity_defaults(p->state.identity, p->state.id);
    if (!config.ip.empty()) {
        // The wildcard discovery socket is bound once, with the first programmer that has an
        // address, and shares the port with every programmer's own socket.
        if (!impl_->discovery) impl_->discovery = bound_udp_socket("0.0.0.0", k_kestrel_udp_port, true);
        p->udp = bound_udp_socket(config.ip, k_kestrel_udp_port, false);
        p->udp_address = make_address(config.ip, k_kestrel_udp_port);
    }
    if (config.serial) impl_->open_serial(*p);
    const int id = p->state.id;
    impl_->programmers.push_back(std::move(p));
    // Attached only once the programmer is in the list, so that the announcement and
    // usb_programmer can find it by id.
    if (config.usb.enabled) impl_->set_usb_attached(*impl_->programmers.back(), true);
    // Wakes the I/O thread so it adds the new descriptors to its poll set.
    impl_->poke();
    return id;
}

std::vector<int> Simulator::programmer_ids() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<int> ids;
    for (const auto& p : impl_->programmers) ids.push_back(p->state.id);
    return ids;
}

std::string Simulator::address(int id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->programmer(id).config.ip;
}

std::string Simulator::serial_path(int id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->programmer(id).serial_path;
}

void Simulator::serve_usb(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->usb) throw SimError("already serving USB on " + impl_->usb->path());
    // The hooks capture this Impl and are called on the I/O thread, under the mutex that run
    // holds.
    impl_->usb = std::make_unique<UsbFace>(path, impl_->usb_hooks());
    impl_->poke();
}

std::string Simulator::usb_socket() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->usb ? impl_->usb->path() : std::string();
}

UsbConfig Simulator::usb_config(int id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->programmer(id).config.usb;
}

void Simulator::usb_detach(int id) {
    std::lock_guard lock(impl_->mutex);
    Programmer& p = impl_->programmer(id);
    if (!p.config.usb.enabled) throw SimError("programmer " + std::to_string(id) + " has no USB face");
    // A detach made this way stays until usb_attach, since any pending automatic re-attach is
    // cancelled.
    impl_->set_usb_attached(p, false);
}

void Simulator::usb_attach(int id) {
    std::lock_guard lock(impl_->mutex);
    Programmer& p = impl_->programmer(id);
    if (!p.config.usb.enabled) throw SimError("programmer " + std::to_string(id) + " has no USB face");
    impl_->set_usb_attached(p, true);
}

bool Simulator::usb_attached(int id) const {
    std::lock_guard lock(impl_->mutex);
    const Programmer& p = impl_->programmer(id);
    return p.config.usb.enabled && p.usb_attached;
}

Identity Simulator::identity(int id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->programmer(id).state.identity;
}

void Simulator::set_identity(int id, const Identity& identity) {
    std::lock_guard lock(impl_->mutex);
    Programmer& p = impl_->programmer(id);
    p.state.identity = identity;
    // A replacement identity that lacks a MAC gets the derived one again.
    derive_identity_defaults(p.state.identity, id);
}

Faults Simulator::faults(int id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->programmer(id).state.faults;
}

void Simulator::set_faults(int id, const Faults& faults) {
    std::lock_guard lock(impl_->mutex);
    if (!faults.stray_from.empty() && !is_allowed_address(faults.stray_from))
        throw SimError("stray address " + faults.stray_from + " refused");
    Programmer& p = impl_->programmer(id);
    p.state.faults = faults;
    // The stored loss stays within 0 to 100, so 150 becomes 100 and -5 becomes 0.
    p.state.faults.loss_percent = std::clamp(faults.loss_percent, 0, 100);
    // Reseeding on every call makes the same seed replay the same sequence of loss decisions.
    p.loss_draws.seed(faults.loss_seed);
}

// A default Faults also reseeds the loss draws, with its default seed.
void Simulator::clear_faults(int id) { set_faults(id, Faults{}); }

Counters Simulator::counters(int id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->programmer(id).state.counters;
}

std::vector<RequestRecord> Simulator::executed_requests(int id) const {
    std::lock_guard lock(impl_->mutex);
    const auto& log = impl_->programmer(id).log;
    return {log.begin(), log.end()};
}

// Counts logged requests on channel whose first command byte is code. Only requests still held in
// the bounded log are counted.
std::size_t Simulator::count_executed(int id, std::uint8_t channel, std::uint8_t code) const {
    std::lock_guard lock(impl_->mutex);
    const auto& log = impl_->programmer(id).log;
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const RequestRecord& record) {
        return record.channel == channel && !record.bytes.empty() && record.bytes[0] == code;
    }));
}

void Simulator::reset_counters(int id) {
    std::lock_guard lock(impl_->mutex);
    Programmer& p = impl_->programmer(id);
    p.state.counters = Counters{};
    // The request log is emptied along with the counters.
    p.log.clear();
}

// A smaller capacity trims existing logs at once, oldest first. A capacity of 0 keeps them empty.
void Simulator::set_request_log_capacity(std::size_t capacity) {
    std::lock_guard lock(impl_->mutex);
    impl_->log_capacity = capacity;
    for (auto& p : impl_->programmers) impl_->trim_log(*p);
}

void Simulator::set_handler(int id, std::uint8_t channel, std::uint8_t code, RequestHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->programmer(id).table.set(channel, code, std::move(handler));
}

void Simulator::set_channel_handler(int id, std::uint8_t channel, RequestHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->programmer(id).table.set_channel(channel, std::move(handler));
}

// fn runs under the simulator's lock, so the I/O thread waits until fn returns.
void Simulator::with_state(int id, const std::function<void(ProgrammerState&)>& fn) {
    std::lock_guard lock(impl_->mutex);
    fn(impl_->programmer(id).state);
}

void Simulator::with_probe(int id, const std::function<void(WayfinderProbe&)>& fn) {
    std::lock_guard lock(impl_->mutex);
    Programmer& p = impl_->programmer(id);
    if (!p.probe) throw SimError("programmer " + std::to_string(id) + " plays no Wayfinder probe");
    fn(*p.probe);
}

// The predicate is tested under the lock, first at once and then after each I/O pass until the
// timeout. The result is the predicate's last value.
bool Simulator::wait_until(int id, const std::function<bool(const Counters&)>& predicate,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    Programmer& p = impl_->programmer(id);
    return impl_->changed.wait_for(lock, timeout, [&] { return predicate(p.state.counters); });
}

void Simulator::set_log(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(impl_->mutex);
    impl_->log_sink = std::move(sink);
}

}  // namespace kestrel::sim
