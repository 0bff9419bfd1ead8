// SPDX-License-Identifier: MIT
#pragma once

// Plays the SDK's USB transport against the USB driver test double: loads
// the double by file name, starts it with a match table, records the attach
// and detach callbacks, and moves frames over the bulk pipes.

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"
#include "temp_dir.h"
#include "transport/usb_frames.h"
#include "usb_double_protocol.h"
#include "wdu.h"

namespace kestrel::testing {

using Bytes = std::vector<std::uint8_t>;

class UsbDoubleLibrary {
public:
    // Loaded once per process and never unloaded, as the SDK keeps its driver.
    static UsbDoubleLibrary& get() {
        static UsbDoubleLibrary library(KESTREL_USB_DOUBLE_PATH);
        return library;
    }

    void* symbol(const char* name) const { return ::dlsym(handle_, name); }

    WDU_Init_t init = nullptr;
    WDU_Uninit_t uninit = nullptr;
    WDU_SetInterface_t set_interface = nullptr;
    WDU_ResetPipe_t reset_pipe = nullptr;
    WDU_TransferBulk_t transfer_bulk = nullptr;
    Stat2Str_t status_text = nullptr;

private:
    explicit UsbDoubleLibrary(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(std::string("cannot load the USB double: ") + ::dlerror());
        init = reinterpret_cast<WDU_Init_t>(symbol("WDU_Init"));
        uninit = reinterpret_cast<WDU_Uninit_t>(symbol("WDU_Uninit"));
        set_interface = reinterpret_cast<WDU_SetInterface_t>(symbol("WDU_SetInterface"));
        reset_pipe = reinterpret_cast<WDU_ResetPipe_t>(symbol("WDU_ResetPipe"));
        transfer_bulk = reinterpret_cast<WDU_TransferBulk_t>(symbol("WDU_TransferBulk"));
        status_text = reinterpret_cast<Stat2Str_t>(symbol("Stat2Str"));
        if (!init || !uninit || !set_interface || !reset_pipe || !transfer_bulk || !status_text)
            throw std::runtime_error("the USB double lacks a driver function");
    }

    void* handle_;
};

inline constexpr DWORD k_pipe_out = 0x02;
inline constexpr DWORD k_pipe_in = 0x81;
// Long enough for a loaded machine under sanitizers; a passing test never waits it out.
inline constexpr DWORD k_reply_wait_ms = 10000;

struct AttachedDevice {
    void* handle = nullptr;
    WDU_DEVICE_DESCRIPTOR descriptor{};
    int interface_number = -1;
    std::thread::id thread;
};

// One started driver, as one SDK process would hold it.
class UsbHost {
public:
    using AttachHook = std::function<void(void* device)>;

    explicit UsbHost(std::vector<WDU_MATCH_TABLE> tables, AttachHook hook = {})
        : tables_(std::move(tables)), hook_(std::move(hook)) {
        WDU_EVENT_TABLE events{&UsbHost::on_attach, &UsbHost::on_detach, nullptr, this};
        status_ = lib().init(&driver_, tables_.data(), static_cast<DWORD>(tables_.size()), &events, "", 1);
    }
    ~UsbHost() { stop(); }
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    DWORD init_status() const { return status_; }
    void* driver() const { return driver_; }
    void stop() {
        if (driver_) lib().uninit(driver_);
        driver_ = nullptr;
    }

    bool wait_attached(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return attached_.size() >= count; });
    }
    bool wait_detached(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return detached_.size() >= count; });
    }
    std::vector<AttachedDevice> attached() const {
        std::lock_guard lock(mutex_);
        return attached_;
    }
    std::vector<void*> detached() const {
        std::lock_guard lock(mutex_);
        return detached_;
    }
    // The device attached last with this product id; null when none.
    void* device(std::uint16_t product) const {
        std::lock_guard lock(mutex_);
        for (auto it = attached_.rbegin(); it != attached_.rend(); ++it)
            if (it->descriptor.idProduct == product) return it->handle;
        return nullptr;
    }

    static DWORD write(void* device, const Bytes& bytes) {
        DWORD done = 0;
        const DWORD status = lib().transfer_bulk(device, k_pipe_out, 0, 0, const_cast<std::uint8_t*>(bytes.data()),
                                                 static_cast<DWORD>(bytes.size()), &done, 1000);
        return status == 0 && done != bytes.size() ? WDU_STATUS_TRANSFER_FAILED : status;
    }
    static DWORD read(void* device, Bytes& into, DWORD size, DWORD timeout_ms = k_reply_wait_ms) {
        into.assign(size, 0);
        DWORD done = 0;
        const DWORD status = lib().transfer_bulk(device, k_pipe_in, 1, 0, into.data(), size, &done, timeout_ms);
        into.resize(done);
        return status;
    }
    // Reads a reply as the given sequence of transfer sizes; nothing when
    // a transfer fails or comes back short of its size (the last may be short).
    static std::optional<Bytes> read_reply(void* device, std::vector<DWORD> pieces) {
        Bytes whole;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            Bytes piece;
            if (read(device, piece, pieces[i]) != 0) return std::nullopt;
            if (piece.size() != pieces[i] && i + 1 != pieces.size()) return std::nullopt;
            whole.insert(whole.end(), piece.begin(), piece.end());
        }
        return whole;
    }

private:
    static UsbDoubleLibrary& lib() { return UsbDoubleLibrary::get(); }

    static BOOL on_attach(void* device, WDU_DEVICE* info, void* user) {
        auto* self = static_cast<UsbHost*>(user);
        AttachedDevice seen{device, info->Descriptor,
                            info->pActiveInterface[0]->pActiveAltSetting->Descriptor.bInterfaceNumber,
                            std::this_thread::get_id()};
        if (self->hook_) self->hook_(device);
        std::lock_guard lock(self->mutex_);
        self->attached_.push_back(seen);
        self->changed_.notify_all();
        return 1;
    }
    static void on_detach(void* device, void* user) {
        auto* self = static_cast<UsbHost*>(user);
        std::lock_guard lock(self->mutex_);
        self->detached_.push_back(device);
        self->changed_.notify_all();
    }

    std::vector<WDU_MATCH_TABLE> tables_;
    AttachHook hook_;
    void* driver_ = nullptr;
    DWORD status_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AttachedDevice> attached_;
    std::vector<void*> detached_;
};

// A simulator serving USB on a socket in a fresh folder, with the double
// pointed at it.
class UsbSimulator {
    TempDir folder_;  // first made, last removed: the socket lives in it

public:
    UsbSimulator() {
        simulator.serve_usb(folder_.file("usb.sock"));
        ::setenv(KX_USB_SOCKET_VARIABLE, simulator.usb_socket().c_str(), 1);
    }
    ~UsbSimulator() { ::unsetenv(KX_USB_SOCKET_VARIABLE); }

    // A USB-only programmer: product, release number and interface as given.
    int add(std::uint16_t product, std::uint16_t firmware = 0x0100, std::uint8_t interface_number = 0,
            const std::string& name = "Usb1") {
        sim::ProgrammerConfig config;
        config.identity.name = name;
        config.usb = sim::UsbConfig{true, 0x4B58, product, firmware, interface_number};
        return simulator.add_programmer(config);
    }

    sim::Simulator simulator;
};

// The host's side of the framing is the SDK's own.
inline Bytes standard_frame(const Bytes& payload, bool alternate_markers = false) {
    return transport::usb::standard_frame(payload, alternate_markers ? 2320 : 0);
}
inline Bytes meridian_frame(const Bytes& payload, std::uint32_t sequence) {
    return transport::usb::meridian_frame(payload, sequence);
}
// The payload of a whole reply (standard or meridian), as the SDK reads it;
// nothing when the SDK would refuse the reply.
inline std::optional<Bytes> reply_payload(const Bytes& frame) {
    namespace usb = transport::usb;
    std::optional<std::span<const std::uint8_t>> payload;
    if (!frame.empty() && frame[0] == 0xB1) {
        payload = usb::meridian_reply_payload(frame);
    } else {
        const usb::ReplyStart start = usb::standard_reply_start(frame);
        const std::size_t expected = start == usb::ReplyStart::complete       ? usb::k_short_frame_bytes
                                     : start == usb::ReplyStart::more_follows ? usb::k_long_frame_bytes
                                                                              : 0;
        if (expected != 0 && frame.size() == expected) payload = usb::standard_reply_payload(frame);
    }
    if (!payload) return std::nullopt;
    return Bytes(payload->begin(), payload->end());
}

inline WDU_MATCH_TABLE match(std::uint16_t vendor, std::uint16_t product) {
    return WDU_MATCH_TABLE{vendor, product, 0, 0, 0, 0, 0};
}

}  // namespace kestrel::testing
