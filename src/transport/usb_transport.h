// SPDX-License-Identifier: MIT
#pragma once

// The USB transport: starts the driver access library with its attach and
// detach callbacks, keeps the lists of attached and claimed devices, sorts
// them into kinds for the port list, and carries command and reply frames
// on the two bulk pipes of the current device.
//
// One per library (UsbHost below), like the driver it starts; it runs under
// the library's API lock except for the callbacks, which run on the driver's
// own thread while the caller waits in a driver start, and the detach
// callback, which may come at any time. They reach the transport through the
// user pointer of the event table it started the driver with, and the lists
// only under `lists_mutex_`.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/usb_devices.h"
#include "transport/usb_driver.h"
#include "transport/usb_frames.h"

namespace kestrel::transport::usb {

// The programmer family's USB vendor id, unless KESTREL_USB_VENDOR_ID names another.
inline constexpr std::uint16_t k_default_vendor_id = 0x4B58;
inline constexpr std::uint16_t k_product_id = 1;
inline constexpr DWORD k_pipe_out = 0x02;
inline constexpr DWORD k_pipe_in = 0x81;

struct Settings {
    std::uint32_t write_time_out_ms = 5000;
    std::uint32_t attach_exchange_time_out_ms = 250;
    std::uint32_t attach_pause_ms = 0;
    bool cross_process_lock = true;
    std::uint16_t vendor_id = k_default_vendor_id;
    // How long a driver start waits for callbacks to settle; tests shorten them.
    std::uint32_t first_settle_ms = 200;
    std::uint32_t settle_step_ms = 25;
};

// (key, identity text, name) of one device in a kind's table.
struct KindEntry {
    std::string key;
    std::string identity;
    std::string name;
};

class UsbTransport {
public:
    explicit UsbTransport(UsbDriver& driver, Settings settings = {}) : driver_(driver), settings_(settings) {}
    ~UsbTransport();
    UsbTransport(const UsbTransport&) = delete;
    UsbTransport& operator=(const UsbTransport&) = delete;

    // Restarts the driver keeping the open devices open, fills the kind tables and traces them.
    void enumerate_usb_devices();
    // True when every name was claimed; `keep` adds the names to those kept open.
    bool open_usb_devices(bool keep, const std::vector<std::string>& names);
    bool open_usb_device(bool keep, std::string_view name) { return open_usb_devices(keep, {std::string(name)}); }
    // Stops the driver and forgets every device; the names kept open survive.
    void close_usb();

    // Makes the named open device current; false when it is not open and usable.
    bool select_device(std::string_view name);
    bool usb_write(std::span<const std::uint8_t> payload);
    // The reply's payload into `into` (cut to its size); false when no whole reply came.
    bool usb_read(std::span<std::uint8_t> into, std::size_t& length, std::uint32_t time_out_ms);

    std::string current_name() const;
    std::uint16_t current_firmware() const;
    std::uint8_t current_state() const;
    DWORD last_status() const;

    const std::vector<KindEntry>& kind_table(DeviceKind kind) const;
    // Name of the first device that reported `address` as its network address, or empty.
    std::string find_usb_name_by_ip(std::string_view address) const;
    // After a device restart: firmware 2304..2320 needs six more seconds before it answers.
    void post_reopen_step();

    const std::vector<std::string>& open_names() const { return open_names_; }
    bool driver_started() const { return driver_handle_ != nullptr; }
    const Settings& settings() const { return settings_; }

    // Called by the driver, on its own thread.
    BOOL on_attach(void* device, const WDU_DEVICE* info);
    void on_detach(void* device);

private:
    void start_driver();
    void wait_for_callbacks_to_settle();
    bool quiet_window();
    void wait_while_callback_runs();
    void take_snapshots();
    std::size_t claimed_count();
    bool wanted(std::string_view name) const;

    // What a transfer needs of a device, copied out so that no lock is held while the bytes travel.
    struct Target {
        void* device = nullptr;
        std::uint16_t product_id = 0;
        std::uint16_t firmware = 0;
        bool claimed = false;
        static Target of(const DeviceRecord& record) {
            return {record.device, record.product_id, record.firmware, record.claimed};
        }
    };

    DWORD transfer(void* device, DWORD pipe, bool read, std::uint8_t* buffer, DWORD size, DWORD& done,
                   std::uint32_t time_out_ms);
    // The 1024 bytes after the first 256 of a long frame, in one transfer or four.
    DWORD transfer_long_part(const Target& target, DWORD pipe, bool read, std::uint8_t* bytes, bool whole,
                             DWORD& done, std::uint32_t time_out_ms);
    using StandardFrame = std::array<std::uint8_t, k_long_frame_bytes>;
    // The payload of a whole standard reply read into `frame`. At attach time
    // the long part always comes as four short reads.
    std::optional<std::span<const std::uint8_t>> read_standard_reply(const Target& target, StandardFrame& frame,
                                                                     bool at_attach, std::uint32_t time_out_ms);
    void introduce(DeviceRecord& record);
    void drain(DeviceRecord& record);
    bool attach_exchange(const DeviceRecord& record, std::span<const std::uint8_t> payload,
                         std::vector<std::uint8_t>& reply);
    bool claim(DeviceRecord& record);

    bool write_meridian(const Target& target, std::span<const std::uint8_t> payload);
    bool write_standard(const Target& target, std::span<const std::uint8_t> payload);
    bool read_meridian(const Target& target, std::span<std::uint8_t> into, std::size_t& length,
                       std::uint32_t time_out_ms);
    bool read_standard(const Target& target, std::span<std::uint8_t> into, std::size_t& length,
                       std::uint32_t time_out_ms);
    std::optional<Target> usable_current();
    void trace_failure(const char* direction, DWORD status);
    void fill_kind_tables();

    UsbDriver& driver_;
    Settings settings_;
    void* driver_handle_ = nullptr;

    mutable std::mutex lists_mutex_;
    DeviceList attached_;
    DeviceList claimed_;
    DeviceList open_snapshot_;
    DeviceList all_snapshot_;
    std::vector<std::string> wanted_names_;
    std::vector<std::string> open_names_;

    std::atomic<bool> accepting_{false};
    std::atomic<int> callbacks_running_{0};
    std::atomic<bool> callback_happened_{false};

    std::atomic<DWORD> last_status_{0};
    std::uint32_t sequence_ = 0;
    // Sized once: a meridian reply may take 16 KB.
    std::vector<std::uint8_t> meridian_reply_;
    std::array<std::vector<KindEntry>, 5> kinds_;
};

// The library's USB: the driver binding and the transport over it. The
// driver library is looked for once, in the driver folder (the SDK's own,
// unless the host named another) and then on the system search path.
class UsbHost {
public:
    UsbHost() = default;
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    // Made at its first use, when it also reads the vendor id from the environment.
    UsbTransport& transport();
    void set_driver_folder(const std::string& folder) { driver_folder_ = folder; }
    void load_driver();
    // Stops the driver and releases the library; for the library's unload.
    void unload_driver();

private:
    UsbDriver driver_;
    std::optional<UsbTransport> transport_;
    std::string driver_folder_;
    bool load_tried_ = false;
};

}  // namespace kestrel::transport::usb
