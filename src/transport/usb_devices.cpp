// SPDX-License-Identifier: MIT
#include "transport/usb_devices.h"

#include <algorithm>
#include <cctype>

#include "support/text_format.h"

namespace kestrel::transport::usb {

// Checks the lengths first, then compares byte by byte after lower-casing each byte through
// unsigned char, so bytes above 127 stay valid for tolower; "ab1" matches "AB1", while "AB" and
// "ABC" fail on length alone.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// A placeholder record: key and name are the handle as 8 hex digits, and the identity's second
// word is UNKNOWN, so classify gives it the unknown kind until the device states its own identity.
DeviceRecord DeviceRecord::for_handle(std::uint32_t handle) {
    DeviceRecord record;
    const std::string hex = support::hex_digits(handle, 8);
    record.key = hex;
    record.identity = "K&X,UNKNOWN," + hex + ",,,,,";
    record.name = hex;
    record.handle = handle;
    return record;
}

DeviceRecord DeviceRecord::for_device(void* device) {
    // The handle is the pointer's low 32 bits, taken through uintptr_t.
    DeviceRecord record = for_handle(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(device)));
    record.device = device;
    return record;
}

bool DeviceList::add(const DeviceRecord& record) {
    // A record with the same name in any case is overwritten in place, so it keeps its index and
    // the list's current entry still points at it; the 18-record cap applies only to new names.
    if (DeviceRecord* existing = find(record.name)) {
        *existing = record;
        return true;
    }
    if (records_.size() >= k_max_devices) return false;
    records_.push_back(record);
    return true;
}

// The pointer points into the vector, so it is valid only until the next add of a new name or a
// clear.
DeviceRecord* DeviceList::find(std::string_view name) {
    const auto found =
        std::find_if(records_.begin(), records_.end(), [&](const DeviceRecord& r) { return same_name(r.name, name); });
    return found == records_.end() ? nullptr : &*found;
}

DeviceRecord* DeviceList::find_handle(std::uint32_t handle) {
    const auto found =
        std::find_if(records_.begin(), records_.end(), [&](const DeviceRecord& r) { return r.handle == handle; });
    return found == records_.end() ? nullptr : &*found;
}

DeviceRecord* DeviceList::find_device(void* device) {
    const auto found =
        std::find_if(records_.begin(), records_.end(), [&](const DeviceRecord& r) { return r.device == device; });
    return found == records_.end() ? nullptr : &*found;
}

std::vector<std::string> identity_words(std::string_view identity) {
    std::vector<std::string> words;
    std::size_t start = 0;
    // Using <= takes the word after the last comma: "A,,B" gives {A, B}, because the empty word
    // between the commas fails comma > start. Since empty words are dropped, later words move down
    // in index. An empty text gives no words.
    while (start <= identity.size()) {
        const std::size_t comma = std::min(identity.find(',', start), identity.size());
        if (comma > start) words.emplace_back(identity.substr(start, comma - start));
        start = comma + 1;
    }
    return words;
}

// Substring tests look at the untrimmed second word and model tests at the trimmed one, in this
// order. "USB-WF-12 RQT" is a WAYFINDER because the prefix test runs before the RQT test. "13" is
// a kestrel, "2" is a loopwatch, "30" is opensda, "20" is unknown. With fewer than two words the
// result is unknown with no label.
Classification classify(std::string_view identity) {
    const std::vector<std::string> words = identity_words(identity);
    if (words.size() < 2) return {};
    const std::string& word = words[1];
    const std::string trimmed(support::trimmed(word));
    if (contains(word, "ZLNOV")) return {DeviceKind::wayfinder, "WAYFINDER EMDEDDED"};
    if (trimmed.starts_with("USB-WF-12")) return {DeviceKind::wayfinder, "WAYFINDER"};
    if (contains(word, "RQT")) return {DeviceKind::wayfinder, "WAYFINDER RQT"};
    if (contains(word, "(LR)")) return {DeviceKind::wayfinder, "LRWAYFINDER"};
    if (contains(word, "QX")) return {DeviceKind::wayfinder, ""};
    for (const char* model : {"0", "1", "10", "11", "12", "13", "14", "15", "16"})
        if (trimmed == model) return {DeviceKind::kestrel, "KESTRELARCION"};
    if (trimmed == "2") return {DeviceKind::loopwatch, "LOOPWATCH"};
    if (trimmed.starts_with("3")) return {DeviceKind::opensda, "opensda"};
    return {};
}

}  // namespace kestrel::transport::usb
