// SPDX-License-Identifier: MIT
// Which USB devices are open, which is current, and what kinds were found.
#include "transport/usb_transport.h"

#include <algorithm>
#include <cstdlib>

#include "platform/monotonic_clock.h"
#include "platform/process_info.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::transport::usb {

namespace {

namespace trace = support::trace;

// After the driver is uninitialised, close_usb pauses this long before clearing the lists.
constexpr std::uint32_t k_after_uninit_pause_ms = 10;
constexpr std::uint32_t k_post_reopen_wait_ms = 6000;
// The inclusive firmware range that gets the extra wait in post_reopen_step.
constexpr std::uint16_t k_first_slow_restart_firmware = 2304;
constexpr std::uint16_t k_last_slow_restart_firmware = 2320;

// Sorted without regard to case, each name once.
void add_open_names(std::vector<std::string>& names, const std::vector<std::string>& more) {
    // Each name is compared against the list as it grows, so a name repeated within more is added
    // once.
    for (const std::string& name : more) {
        if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return same_name(n, name); }))
            names.push_back(name);
    }
    // The whole list is re-sorted on every call, by upper-cased text, even when nothing was added.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return support::upper_case(a) < support::upper_case(b); });
}

std::size_t kind_index(DeviceKind kind) { return static_cast<std::size_t>(kind); }

void trace_enumeration(const std::vector<KindEntry>& entries) {
    trace::write_line(support::concat("INTERNAL_WDUSB_NUMDEVICES = ", entries.size(), " : "));
    for (std::size_t i = 0; i < entries.size(); ++i)
        trace::write_line(support::concat(i + 1, " : ", entries[i].key, "  ,  ", entries[i].identity, "  ,  ",
                                          entries[i].name));
}

std::uint16_t vendor_id_from_environment() {
    const char* text = std::getenv("KESTREL_USB_VENDOR_ID");
    if (!text || !*text) return k_default_vendor_id;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex or leading-zero octal. "0x1234" gives 0x1234, while "12ab",
    // "0" or "0x10000" fall back to k_default_vendor_id.
    const unsigned long value = std::strtoul(text, &end, 0);
    return (*end == '\0' && value > 0 && value <= 0xFFFF) ? static_cast<std::uint16_t>(value) : k_default_vendor_id;
}

}  // namespace

UsbTransport::~UsbTransport() {
    try {
        // A destructor that throws would end the program, so any exception from close_usb is
        // swallowed.
        close_usb();
    } catch (...) {
    }
}

bool UsbTransport::open_usb_devices(bool keep, const std::vector<std::string>& names) {
    // Without keep, only the names given now stay open.
    if (!keep) open_names_.clear();
    add_open_names(open_names_, names);
    // close_usb leaves open_names_ alone, so the merged list survives the restart.
    close_usb();
    // Set before start_driver, during which the attach callbacks run.
    wanted_names_ = open_names_;
    start_driver();
    // Everything below reads the snapshots, not the lists the callbacks fill.
    take_snapshots();
    bool all_open = true;
    for (const std::string& name : names) {
        std::lock_guard lock(lists_mutex_);
        DeviceRecord* record = open_snapshot_.find(name);
        // A name missing from the open snapshot makes the result false. A record that is found
        // counts as open in any state.
        if (!record) {
            all_open = false;
            continue;
        }
        // Each usable requested device is made current in turn, so the last usable one in names
        // ends up current.
        if (record->state == 0)
            open_snapshot_.make_current(static_cast<std::size_t>(record - open_snapshot_.records().data()));
    }
    std::lock_guard lock(lists_mutex_);
    open_names_.clear();
    // open_names_ is rebuilt from what was actually claimed, so requested names that did not open
    // drop out, kept names included.
    for (const DeviceRecord& record : open_snapshot_.records()) add_open_names(open_names_, {record.name});
    return all_open;
}

void UsbTransport::close_usb() {
    {
        std::lock_guard lock(lists_mutex_);
        // claimed_ is emptied before the driver is stopped.
        claimed_.clear();
    }
    if (driver_handle_) {
        // Detach callbacks may still come while the driver stops: the lists
        // stay reachable until it has.
        driver_.uninit(driver_handle_);
        platform::sleep_milliseconds(k_after_uninit_pause_ms);
    }
    driver_handle_ = nullptr;
    std::lock_guard lock(lists_mutex_);
    attached_.clear();
    open_snapshot_.clear();
    all_snapshot_.clear();
}

void UsbTransport::take_snapshots() {
    std::lock_guard lock(lists_mutex_);
    // These are copies, so readers work on a stable view while callbacks keep editing attached_
    // and claimed_.
    open_snapshot_ = claimed_;
    all_snapshot_ = attached_;
}

bool UsbTransport::select_device(std::string_view name) {
    std::lock_guard lock(lists_mutex_);
    DeviceRecord* record = open_snapshot_.find(name);
    if (!record || record->state != 0) return false;
    // The index is the record's offset within the snapshot's records.
    open_snapshot_.make_current(static_cast<std::size_t>(record - open_snapshot_.records().data()));
    return true;
}

std::string UsbTransport::current_name() const {
    std::lock_guard lock(lists_mutex_);
    const DeviceRecord* record = open_snapshot_.current_record();
    return record ? record->name : std::string();
}

std::uint16_t UsbTransport::current_firmware() const {
    std::lock_guard lock(lists_mutex_);
    const DeviceRecord* record = open_snapshot_.current_record();
    return record ? record->firmware : 0;
}

std::uint8_t UsbTransport::current_state() const {
    std::lock_guard lock(lists_mutex_);
    const DeviceRecord* record = open_snapshot_.current_record();
    // 2 stands for no current device.
    return record ? record->state : 2;
}

// The stored status is reported only while the current device is usable; otherwise this returns 0.
DWORD UsbTransport::last_status() const { return current_state() == 0 ? last_status_.load() : 0; }

void UsbTransport::enumerate_usb_devices() {
    // The current name and open names are read before close_usb empties the lists.
    const std::string current = current_name();
    const std::vector<std::string> keep_open = open_names_;
    close_usb();
    open_usb_devices(true, keep_open);
    // If that device is no longer open and usable, select_device fails and the current device
    // stays as open_usb_devices left it.
    if (!current.empty()) select_device(current);
    fill_kind_tables();
}

void UsbTransport::fill_kind_tables() {
    std::vector<KindEntry> entries;
    {
        std::lock_guard lock(lists_mutex_);
        for (const DeviceRecord& record : all_snapshot_.records())
            entries.push_back({record.key, record.identity, record.name});
    }
    // stable_sort keeps snapshot order among equal keys. The trace numbers i + 1 follow this
    // sorted order.
    std::stable_sort(entries.begin(), entries.end(), [](const KindEntry& a, const KindEntry& b) { return a.key < b.key; });
    const bool tracing = trace::on();
    if (tracing) trace_enumeration(entries);
    for (std::vector<KindEntry>& table : kinds_) table.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Classification found = classify(entries[i].identity);
        if (found.kind == DeviceKind::unknown) continue;
        std::vector<KindEntry>& table = kinds_[kind_index(found.kind)];
        // A table holds at most k_max_devices entries. Later devices of that kind are left out of
        // the table but still traced.
        if (table.size() < k_max_devices) table.push_back(entries[i]);
        if (tracing && !found.trace_label.empty()) {
            // Loopwatch and OpenSDA lines get the WD prefix; the others get KX.
            const char* prefix = found.kind == DeviceKind::loopwatch || found.kind == DeviceKind::opensda ? "WD" : "KX";
            trace::write_line(support::concat(prefix, i + 1, ":", found.trace_label, ":", entries[i].key, ":",
                                              entries[i].name, ":'", entries[i].identity, "'"));
        }
    }
    if (!tracing) return;
    const std::size_t known = kinds_[kind_index(DeviceKind::kestrel)].size() +
                              kinds_[kind_index(DeviceKind::loopwatch)].size() +
                              kinds_[kind_index(DeviceKind::wayfinder)].size() +
                              kinds_[kind_index(DeviceKind::opensda)].size();
    trace::write_line(support::concat("TOTAL USB Devices Enumerated = ", entries.size()));
    trace::write_line(support::concat("TOTAL USB Kestrel = ", kinds_[kind_index(DeviceKind::kestrel)].size()));
    trace::write_line(support::concat("TOTAL USB Loopwatch = ", kinds_[kind_index(DeviceKind::loopwatch)].size()));
    trace::write_line(support::concat("TOTAL USB Wayfinder = ", kinds_[kind_index(DeviceKind::wayfinder)].size()));
    trace::write_line(support::concat("TOTAL USB OpenSDA = ", kinds_[kind_index(DeviceKind::opensda)].size()));
    trace::write_line(support::concat("TOTAL UNKNOWN = ", entries.size() - known));
}

const std::vector<KindEntry>& UsbTransport::kind_table(DeviceKind kind) const { return kinds_[kind_index(kind)]; }

std::string UsbTransport::find_usb_name_by_ip(std::string_view address) const {
    // An empty address returns at once, before locking. The search covers every attached device,
    // not only open ones.
    if (address.empty()) return {};
    std::lock_guard lock(lists_mutex_);
    for (const DeviceRecord& record : all_snapshot_.records())
        if (same_name(record.network_address, address)) return record.name;
    return {};
}

void UsbTransport::post_reopen_step() {
    const std::uint16_t firmware = current_firmware();
    // Firmware 0, which current_firmware gives when there is no current device, falls outside the
    // range and causes no wait.
    if (firmware >= k_first_slow_restart_firmware && firmware <= k_last_slow_restart_firmware)
        platform::sleep_milliseconds(k_post_reopen_wait_ms);
}

UsbTransport& UsbHost::transport() {
    // Made once, so a later change to KESTREL_USB_VENDOR_ID has no effect.
    if (!transport_) {
        Settings settings;
        settings.vendor_id = vendor_id_from_environment();
        transport_.emplace(driver_, settings);
    }
    return *transport_;
}

void UsbHost::load_driver() {
    if (load_tried_) return;
    // Marked as tried before loading, so a failed load is not attempted again.
    load_tried_ = true;
    // An empty driver folder means the module's own directory.
    driver_.load(driver_candidates(driver_folder_.empty() ? platform::module_directory() : driver_folder_));
}

void UsbHost::unload_driver() {
    // The transport stops the driver before the library is released.
    if (transport_) transport_->close_usb();
    driver_.unload();
}

}  // namespace kestrel::transport::usb
