// SPDX-License-Identifier: MIT
// The driver start and the attach and detach callbacks. The driver announces
// devices on its own thread while the caller waits here, so the caller only
// learns that the announcements are over by watching them stop: it waits
// for windows of time in which no callback ran.
#include <algorithm>

#include "platform/monotonic_clock.h"
#include "support/shared_memory.h"
#include "support/text_format.h"
#include "support/trace_log.h"
#include "transport/reply_buffer.h"
#include "transport/usb_frames.h"
#include "transport/usb_transport.h"

namespace kestrel::transport::usb {

namespace {

namespace trace = support::trace;

// What the attach callback answers: whether this process takes the device.
constexpr BOOL k_taken = 1;
constexpr BOOL k_refused = 0;
constexpr std::uint32_t k_slot_staleness_ms = 3000;
constexpr std::uint32_t k_slot_poll_ms = 25;
constexpr int k_wanted_device_rounds = 20;
// A device that keeps coming and going must not keep a driver start waiting for ever.
constexpr int k_max_settle_windows = 200;
constexpr DWORD k_init_options = 1;
constexpr char k_driver_package_text[] = "KestrelControlSDK";
// Products whose programmers sit behind a second interface.
constexpr std::uint16_t k_first_interface2_product = 0x80;
constexpr std::uint16_t k_last_interface2_product = 0x8F;
constexpr DWORD k_interface2 = 2;
// The interface and alternate setting wanted of every other product.
constexpr DWORD k_wanted_interface = 0;
constexpr DWORD k_wanted_alternate = 0;
constexpr std::uint16_t k_draining_firmware = 0x0200;
constexpr int k_drain_reads = 5;
constexpr std::uint32_t k_first_drain_time_out_ms = 10;
constexpr std::uint32_t k_drain_time_out_ms = 250;

// The driver's threads reach the transport that started it through the user
// pointer of its event table, which the driver hands back to every callback.
BOOL attach_callback(void* device, WDU_DEVICE* info, void* user) {
    return user ? static_cast<UsbTransport*>(user)->on_attach(device, info) : k_refused;
}

void detach_callback(void* device, void* user) {
    if (user) static_cast<UsbTransport*>(user)->on_detach(device);
}

bool is_programmer_product(std::uint16_t product) { return product >= 1 && product <= 8; }

DWORD interface_of(const WDU_DEVICE* info) {
    const WDU_INTERFACE* first = info->pActiveInterface[0];
    if (!first || !first->pActiveAltSetting) return 255;
    return first->pActiveAltSetting->Descriptor.bInterfaceNumber;
}

// Counts a running callback for as long as it works.
class RunningCallback {
public:
    RunningCallback(std::atomic<int>& running, std::atomic<bool>& happened) : running_(running) {
        ++running_;
        happened = true;
    }
    ~RunningCallback() { --running_; }
    RunningCallback(const RunningCallback&) = delete;
    RunningCallback& operator=(const RunningCallback&) = delete;

private:
    std::atomic<int>& running_;
};

std::string dotted(std::span<const std::uint8_t> bytes) {
    return support::concat(static_cast<int>(bytes[0]), ".", static_cast<int>(bytes[1]), ".",
                           static_cast<int>(bytes[2]), ".", static_cast<int>(bytes[3]));
}

}  // namespace

void UsbTransport::start_driver() {
    {
        std::lock_guard lock(lists_mutex_);
        attached_.clear();
        claimed_.clear();
    }
    const bool slot_held = settings_.cross_process_lock &&
                           support::acquire_shared_slot(support::k_usb_driver_start_slot, k_slot_staleness_ms,
                                                        k_slot_poll_ms);
    callback_happened_ = false;
    accepting_ = true;
    WDU_MATCH_TABLE match{settings_.vendor_id, k_product_id, 0, 0, 0, 0, 0};
    WDU_EVENT_TABLE events{attach_callback, detach_callback, nullptr, this};
    void* handle = nullptr;
    const DWORD status = driver_.init(&handle, &match, 1, &events, k_driver_package_text, k_init_options);
    if (status != 0) {
        if (trace::on()) {
            trace::write_line(support::concat("Notice - USB driver did not initialize. (",
                                               support::hex_digits(status, 8), ")"));
            trace::write_line(support::concat("       - Library=", driver_.last_tried()));
        }
    } else {
        driver_handle_ = handle;
        wait_for_callbacks_to_settle();
    }
    accepting_ = false;
    platform::sleep_milliseconds(1);
    wait_while_callback_runs();
    if (slot_held) support::release_shared_slot(support::k_usb_driver_start_slot);
}

void UsbTransport::wait_for_callbacks_to_settle() {
    if (wanted_names_.empty()) {
        platform::sleep_milliseconds(settings_.first_settle_ms);
        for (int window = 0; window < k_max_settle_windows && !quiet_window(); ++window) {
        }
        return;
    }
    platform::sleep_milliseconds(settings_.settle_step_ms);
    for (int round = 0; round < k_wanted_device_rounds && claimed_count() < wanted_names_.size(); ++round)
        platform::sleep_milliseconds(settings_.settle_step_ms);
    for (int window = 0; window < k_max_settle_windows && claimed_count() < wanted_names_.size(); ++window)
        if (quiet_window()) break;
}

// True when no callback ran during one window.
bool UsbTransport::quiet_window() {
    callback_happened_ = false;
    wait_while_callback_runs();
    platform::sleep_milliseconds(settings_.settle_step_ms);
    return !callback_happened_;
}

void UsbTransport::wait_while_callback_runs() {
    while (callbacks_running_ > 0) platform::sleep_milliseconds(settings_.settle_step_ms);
}

std::size_t UsbTransport::claimed_count() {
    std::lock_guard lock(lists_mutex_);
    return static_cast<std::size_t>(
        std::count_if(claimed_.records().begin(), claimed_.records().end(), [](const DeviceRecord& r) {
            return r.claimed;
        }));
}

BOOL UsbTransport::on_attach(void* device, const WDU_DEVICE* info) {
    if (!accepting_ || !info) return k_refused;
    RunningCallback running(callbacks_running_, callback_happened_);
    try {
        DeviceRecord record = DeviceRecord::for_device(device);
        record.state = 0;
        record.vendor_id = info->Descriptor.idVendor;
        record.product_id = info->Descriptor.idProduct;
        record.firmware = info->Descriptor.bcdDevice;
        record.interface_number = static_cast<std::int32_t>(interface_of(info));
        const bool second_interface =
            record.product_id >= k_first_interface2_product && record.product_id <= k_last_interface2_product;
        const DWORD required = second_interface ? k_interface2 : k_wanted_interface;
        if (static_cast<DWORD>(record.interface_number) != required) return k_refused;
        if (settings_.attach_pause_ms > 0) platform::sleep_milliseconds(settings_.attach_pause_ms);
        introduce(record);
        std::lock_guard lock(lists_mutex_);
        attached_.add(record);
        return claim(record) ? k_taken : k_refused;
    } catch (...) {
        return k_refused;
    }
}

// Selects the interface, clears both pipes, and asks the device who it is.
void UsbTransport::introduce(DeviceRecord& record) {
    const DWORD interface_number = static_cast<DWORD>(record.interface_number);
    if (driver_.set_interface(record.device, interface_number, 0) != 0) return;
    if (driver_.reset_pipe(record.device, k_pipe_out) != 0 || driver_.reset_pipe(record.device, k_pipe_in) != 0)
        return;
    drain(record);
    std::vector<std::uint8_t> reply;
    const std::uint8_t identity_request[] = {0x01, 0x0B};
    if (!attach_exchange(record, identity_request, reply)) return;
    record.identity = text_up_to_zero(reply);
    const std::vector<std::string> words = identity_words(record.identity);
    if (words.size() >= 3 && !support::trimmed(words[2]).empty()) {
        record.key = std::string(support::trimmed(words[2]));
        record.name = record.key;
    }
    if (!words.empty()) {
        const std::string_view first = support::trimmed(words[0]);
        if (!first.empty() && first != "K&X") record.name = support::upper_case(first);
    }
    if (!is_programmer_product(record.product_id)) return;
    const std::uint8_t address_request[] = {0x01, 0x06};
    if (attach_exchange(record, address_request, reply) && reply.size() >= 4) record.network_address = dotted(reply);
}

// Older programmer firmware keeps answers from before the host went away;
// they must not be taken for the answers to come.
void UsbTransport::drain(DeviceRecord& record) {
    if (record.drained) return;
    if (is_programmer_product(record.product_id) && record.firmware == k_draining_firmware) {
        std::array<std::uint8_t, k_short_frame_bytes> scratch{};
        for (int i = 0; i < k_drain_reads; ++i) {
            DWORD done = 0;
            const std::uint32_t time_out = i == 0 ? k_first_drain_time_out_ms : k_drain_time_out_ms;
            if (transfer(record.device, k_pipe_in, true, scratch.data(), k_short_frame_bytes, done, time_out) != 0)
                break;
        }
    }
    record.drained = true;
}

// Caller holds lists_mutex_.
bool UsbTransport::claim(DeviceRecord& record) {
    const DeviceRecord* seen = claimed_.find(record.name);
    if (!(seen && !seen->claimed) && !wanted(record.name)) return false;
    if (driver_.set_interface(record.device, static_cast<DWORD>(record.interface_number),
                              k_wanted_alternate) != 0)
        return false;
    record.claimed = true;
    if (!claimed_.add(record)) return false;
    claimed_.make_current(static_cast<std::size_t>(claimed_.find(record.name) - claimed_.records().data()));
    return true;
}

bool UsbTransport::wanted(std::string_view name) const {
    return std::any_of(wanted_names_.begin(), wanted_names_.end(), [&](const std::string& wanted_name) {
        return same_name(wanted_name, name);
    });
}

void UsbTransport::on_detach(void* device) {
    std::lock_guard lock(lists_mutex_);
    if (DeviceRecord* record = claimed_.find_device(device)) record->claimed = false;
    // Reads and writes use the snapshot: they must stop at once rather than
    // wait out their time-outs against a device that is gone.
    if (DeviceRecord* record = open_snapshot_.find_device(device)) {
        record->claimed = false;
        record->state = 2;
    }
}

}  // namespace kestrel::transport::usb
