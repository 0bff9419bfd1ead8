// SPDX-License-Identifier: MIT
#pragma once

// The simulator's end of the USB driver test double's connections: a
// listening local socket and one connection per loaded double. It knows
// the message layout only; the simulator decides which devices exist and
// what they answer. Runs on the simulator's I/O thread, under its lock.

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "usb_double_protocol.h"

namespace kestrel::sim {

class UsbFace {
public:
    struct Hooks {
        // Every attached device, for a double that asks for the list.
        std::function<std::vector<std::pair<std::uint32_t, kx_usb_device_info>>()> attached;
        // One bulk OUT transfer from connection `host` to `device`.
        std::function<void(int host, std::uint32_t device, std::span<const std::uint8_t> bytes)> transfer;
        // Connection `host` ended.
        std::function<void(int host)> closed;
    };

    // Throws SimError when the socket cannot be created. An existing socket
    // file at `path` (left by an earlier run) is replaced; anything else there
    // is refused.
    UsbFace(const std::string& path, Hooks hooks);
    ~UsbFace();  // closes every connection and removes the socket file
    UsbFace(const UsbFace&) = delete;
    UsbFace& operator=(const UsbFace&) = delete;

    const std::string& path() const { return path_; }

    void add_poll_entries(std::vector<pollfd>& fds) const;
    bool owns(int fd) const;
    void on_ready(int fd);

    void send_reply(int host, std::uint32_t device, std::span<const std::uint8_t> frame);
    void announce_attached(std::uint32_t device, const kx_usb_device_info& info);
    void announce_detached(std::uint32_t device);

private:
    struct Connection {
        int fd = -1;
        bool listening = false;  // asked for the list, so it hears of attaches and detaches
    };

    void accept_all();
    void read_connection(int host);
    void on_message(int host, const kx_usb_header& header, std::span<const std::uint8_t> body);
    // Never blocks: a double that stops reading loses messages, not the simulator.
    void send(Connection& connection, std::uint32_t type, std::uint32_t device, std::span<const std::uint8_t> body);
    void close_connection(int host);

    std::string path_;
    Hooks hooks_;
    int listener_ = -1;
    int next_host_ = 1;
    std::map<int, Connection> connections_;  // by host number
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(KX_USB_MAX_MESSAGE);
};

}  // namespace kestrel::sim
