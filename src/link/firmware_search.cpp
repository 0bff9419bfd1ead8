// SPDX-License-Identifier: MIT
// Which firmware file in a folder would update the identified hardware. The
// update itself is the caller's to run, with the request reported here.

#include <charconv>
#include <filesystem>
#include <system_error>

#include "link/identification.h"
#include "link/link_protocol.h"
#include "link/port_manager.h"
#include "platform/process_info.h"

namespace kestrel::link::identification {

namespace {

// Upper bound on every path in_folder builds; longer results are cut to this many characters.
constexpr std::size_t k_max_slot = 255;

// "?" stands for exactly one decimal digit, the digits of a version;
// everything else must be equal.
bool matches(std::string_view pattern, std::string_view name) {
    if (pattern.size() != name.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (pattern[i] == '?' ? !digit : pattern[i] != name[i]) return false;
    }
    return true;
}

// Joins with "/" and then truncates the whole path to k_max_slot characters, so a very long folder
// can cut off the end of the name.
std::string in_folder(const std::string& folder, std::string_view name) {
    return (folder + "/" + std::string(name)).substr(0, k_max_slot);
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// Kestrel links pick their four slots by subkind. Wayfinder links only fill slot 0. An FTDI-class
// probe always gets the same template. On a WinDriver-class probe, a "REF" descriptor (info type
// 99) takes priority over the subtype.
FileSlots Identification::template_names(Link& link) const {
    if (link.kind() == LinkKind::kestrel) {
        switch (link.subkind()) {
            case k_subkind_kestrel: return s_.kestrel_names;
            case k_subkind_loopwatch:
                return {"loopwatcharmen2.???", "loopwatcharmen2.???", "loopwatcharmen2.???", "lnkkernelen2"};
            default: return {"UNUSED.UUU", "UNUSED.UUU", "UNUSED.UUU", "UNUSED.UUU"};
        }
    }
    if (link.port_class() != PortClass::windriver) return {"usbwfarm_ens.???", "", "", ""};
    if (contains(ports_.current_wayfinder_info(99), "REF")) return {"usbwfarm20_ref_ens.???", "", "", ""};
    switch (ports_.wayfinder_subtype()) {
        case 1: return {"usbwflr20armens.???", "", "", ""};
        case 2: return {"usbwfqx20armens.???", "", "", ""};
        default: return {"usbwfarm20_ens.???", "", "", ""};
    }
}

// Hardware whose reported version cannot be trusted to compare with the files.
bool Identification::counts_as_older_than_any_file(Link& link) const {
    if (link.kind() == LinkKind::wayfinder && link.port_class() == PortClass::windriver) {
        const std::string descriptor = ports_.current_wayfinder_info(99);
        if (ports_.wayfinder_subtype() == 1 && !contains(descriptor, "USB-WF-12")) return true;
        if (ports_.wayfinder_subtype() == 2 && !contains(descriptor, "12")) return true;
        return false;
    }
    if (link.kind() == LinkKind::kestrel &&
        (link.subkind() == k_subkind_loopwatch || link.subkind() == k_subkind_opensda)) {
        const auto information = query_device_information(link);
        return !information || information->text_14 != "HCS08";
    }
    return false;
}

namespace {

// Only WinDriver-class probes without a REF descriptor have section files, and only for section 1
// (boot) and section 4. Each template ends in four '?', so the file's extension must be exactly
// four digits.
std::string wayfinder_section_template(const MeridianHardware& hardware, int section) {
    if (hardware.port_class != PortClass::windriver || hardware.reference_descriptor) return {};
    if (section != 1 && section != 4) return {};
    const bool boot = section == 1;
    switch (hardware.wayfinder_subtype) {
        case 1: return boot ? "usbwflrufbootens.????" : "usbwflrufarmens.????";
        case 2: return boot ? "usbwfqxufbootens.????" : "usbwfqxufarmens.????";
        case 3: return boot ? "usbwfrqtbootens.????" : "usbwfrqtens.????";
        case 4: return boot ? "usbwfrqtembeddedbootens.????" : "usbwfrqtembeddedens.????";
        default: return {};
    }
}

// Only model codes 13 to 16 have section files: 13 and 15 use the qx names, 14 and 16 the vb
// names. Sections 2 and 3 are the two boot templates. Sections 4 to 6 pick the application
// template by exact model, and the default branch there can only be model 16.
std::string kestrel_section_template(std::int32_t model_code, int section) {
    const bool qx = model_code == 13 || model_code == 15;
    const bool vb = model_code == 14 || model_code == 16;
    if (!qx && !vb) return {};
    switch (section) {
        case 2: return qx ? "kestrelqxmeridbootpens.????" : "kestrelvbmeridbootpens.????";
        case 3: return qx ? "kestrelqxmeridbootsens.????" : "kestrelvbmeridbootsens.????";
        case 4:
        case 5:
        case 6:
            switch (model_code) {
                case 13: return "kestrelqxmeridappens.????";
                case 14: return "kestrelvbmeridappens.????";
                case 15: return "kestrelqxrqtappens.????";
                default: return "kestrelvbrqtappens.????";
            }
        default: return {};
    }
}

}  // namespace

// The descriptor flag and subtype are filled only for Wayfinder links; for any other kind they
// keep their defaults.
MeridianHardware Identification::hardware_of(Link& link) const {
    MeridianHardware hardware;
    hardware.kind = link.kind();
    hardware.port_class = link.port_class();
    hardware.subkind = link.subkind();
    hardware.model_code = s_.model_code;
    if (link.kind() == LinkKind::wayfinder) {
        hardware.reference_descriptor = contains(ports_.current_wayfinder_info(99), "REF");
        hardware.wayfinder_subtype = ports_.wayfinder_subtype();
    }
    return hardware;
}

// The update this folder's files call for; none when one is running already.
std::optional<UpdateRequest> Identification::update_due(Link& link) {
    State& s = s_;
    if (s.update_busy) return std::nullopt;
    s.update_done = false;
    UpdateRequest request{s.slots,          hardware_of(link), s.version_number, version_text(s.major, s.minor),
                          s.update_family, s.meridian,        {}};
    const bool meridian_path =
        (link.kind() == LinkKind::wayfinder || link.kind() == LinkKind::kestrel) && s.meridian;
    if (!meridian_path) {
        // A family at or past k_no_update_family means no update applies to this hardware.
        if (s.update_family >= k_no_update_family) return std::nullopt;
        request.file = find_update_file(s.slots, link.kind() == LinkKind::kestrel);
        // A forced update compares against version 0, so any found file is newer. For example,
        // without forcing, a device at 563 is offered "….564" but not "….563".
        if (s.force_update) request.version_number = 0;
        // Without a newer file there is nothing to update.
        if (!request.file.found() || request.version_number >= request.file.version) return std::nullopt;
        // force_update is cleared only once a request actually goes out, so a folder without a
        // newer file keeps it armed.
        s.force_update = false;
    }
    s.update_busy = true;
    return request;
}

// Splits the pattern at its last '/', using the current folder when there is none. An unreadable
// folder gives the empty result.
UpdateFile best_matching_file(const std::string& pattern) {
    UpdateFile best;
    const std::size_t slash = pattern.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : pattern.substr(0, slash);
    const std::string_view name_pattern =
        slash == std::string::npos ? std::string_view(pattern) : std::string_view(pattern).substr(slash + 1);
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return best;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!matches(name_pattern, name)) continue;
        // The extension after the last dot must parse completely as a decimal number of at most
        // 0xFFFF; for example "x.0563" gives 563.
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        unsigned version = 0;
        const char* first = name.data() + dot + 1;
        const char* last = name.data() + name.size();
        const auto [end, failure] = std::from_chars(first, last, version);
        if (first == last || failure != std::errc{} || end != last || version > 0xFFFF) continue;
        // Only a strictly higher version replaces the current best, so among equal versions the
        // one listed first wins. Directory order is not specified.
        if (version > best.version) {
            best.version = static_cast<std::uint16_t>(version);
            best.path = in_folder(folder, name);
        }
    }
    return best;
}

// There is no file when slots 0 and 2 are both empty or both "0.00". Kestrel links try slot 2 and
// then slot 1; other links use slot 0. Slot 3 is never searched here.
UpdateFile find_update_file(const FileSlots& slots, bool kestrel_link) {
    const bool both_empty = slots[0].empty() && slots[2].empty();
    const bool both_placeholder = slots[0] == "0.00" && slots[2] == "0.00";
    if (both_empty || both_placeholder) return {};
    if (kestrel_link) {
        UpdateFile from_c = slots[2].empty() ? UpdateFile{} : best_matching_file(slots[2]);
        if (from_c.found()) return from_c;
        return slots[1].empty() ? UpdateFile{} : best_matching_file(slots[1]);
    }
    return slots[0].empty() ? UpdateFile{} : best_matching_file(slots[0]);
}

std::string meridian_section_template(const MeridianHardware& hardware, int section) {
    switch (hardware.kind) {
        case LinkKind::wayfinder: return wayfinder_section_template(hardware, section);
        case LinkKind::kestrel:
            // Among Kestrel links, only the plain Kestrel subkind has section files.
            if (hardware.subkind != k_subkind_kestrel) return {};
            return kestrel_section_template(hardware.model_code, section);
        default: return {};
    }
}

// Searches the folder of slot_a, meaning its text up to the last '/'. If slot_a has no slash, the
// bare template is searched in the current folder.
UpdateFile find_meridian_section_file(const std::string& slot_a, const MeridianHardware& hardware, int section) {
    const std::string name = meridian_section_template(hardware, section);
    if (name.empty()) return {};
    const std::size_t slash = slot_a.rfind('/');
    return best_matching_file(slash == std::string::npos ? name : in_folder(slot_a.substr(0, slash), name));
}

std::optional<UpdateRequest> Identification::check_folder(Link& link, const std::string& folder) {
    State& s = s_;
    const FileSlots names = template_names(link);
    // A slot whose template is empty stays empty, so find_update_file skips it.
    for (std::size_t i = 0; i < s.slots.size(); ++i) {
        s.slots[i] = names[i].empty() ? std::string() : in_folder(folder, names[i]);
    }
    const bool ref_probe = link.kind() == LinkKind::wayfinder && link.port_class() == PortClass::windriver &&
                           contains(ports_.current_wayfinder_info(2), "REF");
    // A REF probe reporting 5.63 whose descriptor names DEMOQE128 gets its slot 0 replaced by a
    // template in the module directory. The bytes 7 and 47 are then sent to the probe before the
    // version check.
    if (ref_probe && s.major * 100 + s.minor == 563 &&
        contains(ports_.current_wayfinder_info(99), "DEMOQE128")) {
        s.slots[0] = in_folder(platform::module_directory(), "usb20bdmrefens_qeprotos.???");
        link.queue_byte(7);
        link.send_final_byte(47);
    }
    const bool older = counts_as_older_than_any_file(link);
    // This overwrites the version_number that identification stored, using major*100+minor (5.63
    // gives 563), or 0 when the hardware counts as older than any file.
    s.version_number = older ? 0 : static_cast<std::uint16_t>(s.major * 100 + s.minor);
    s.update_family = static_cast<std::uint8_t>(link.kind());
    return update_due(link);
}

// update_done is set only after a successful update, but update_busy is cleared either way, so
// update_due can run again.
void Identification::finish_update(bool updated) {
    if (updated) s_.update_done = true;
    s_.update_busy = false;
}

}  // namespace kestrel::link::identification
