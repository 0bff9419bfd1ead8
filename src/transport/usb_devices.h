// SPDX-License-Identifier: MIT
#pragma once

// What the USB transport knows of attached devices: one record per device,
// the lists of at most 18 records, and the kind each device's identity text
// makes it (programmer, trace probe, debug probe, OpenSDA device).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::transport::usb {

// Device names and addresses compare without regard to case, without making copies.
bool same_name(std::string_view a, std::string_view b);

inline constexpr std::size_t k_max_devices = 18;

struct DeviceRecord {
    std::string key;
    std::string identity;
    std::string name;
    std::uint32_t handle = 0;
    std::uint16_t vendor_id = 255;
    std::uint16_t product_id = 255;
    std::uint16_t firmware = 0;
    std::int32_t interface_number = 255;
    bool claimed = false;
    std::uint8_t state = 2;  // 0: attached and usable
    std::string network_address;
    bool drained = false;
    // The driver's handle whole; `handle` is its low 32 bits, which name the device.
    void* device = nullptr;

    // A record as the attach callback starts it for a driver handle.
    static DeviceRecord for_handle(std::uint32_t handle);
    static DeviceRecord for_device(void* device);
};

// Up to 18 records; a record whose name another holds (any case) replaces it.
class DeviceList {
public:
    bool add(const DeviceRecord& record);
    DeviceRecord* find(std::string_view name);
    DeviceRecord* find_handle(std::uint32_t handle);
    DeviceRecord* find_device(void* device);
    const DeviceRecord* current_record() const noexcept {
        return current_ && *current_ < records_.size() ? &records_[*current_] : nullptr;
    }
    const std::vector<DeviceRecord>& records() const noexcept { return records_; }
    void clear() noexcept {
        records_.clear();
        current_.reset();
    }
    // The current entry (0-based), kept by copies of the list.
    std::optional<std::size_t> current() const noexcept { return current_; }
    void make_current(std::size_t index) { current_ = index; }

private:
    std::vector<DeviceRecord> records_;
    std::optional<std::size_t> current_;
};

enum class DeviceKind { wayfinder, kestrel, loopwatch, opensda, unknown };

struct Classification {
    DeviceKind kind = DeviceKind::unknown;
    std::string trace_label;  // "KX" / "WD" prefix and kind word; empty when none is traced
};

// The kind a device's identity text gives it, by its second word.
Classification classify(std::string_view identity);

// The identity text's words, split at commas, empty ones skipped.
std::vector<std::string> identity_words(std::string_view identity);

}  // namespace kestrel::transport::usb
