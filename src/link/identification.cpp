// SPDX-License-Identifier: MIT
#include "link/identification.h"

#include <algorithm>

#include "link/identification_replies.h"
#include "link/link_protocol.h"
#include "link/port_hardware.h"
#include "link/port_manager.h"
#include "platform/process_info.h"
#include "support/byte_order.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::link::identification {

namespace trace = support::trace;
using support::concat;
using support::hex_digits;

namespace {

namespace request_code = transport::request_code;
// Shared by interface requests and by the Kestrel identify call.
constexpr std::uint32_t k_request_time_out_ms = 5000;

std::string prefixed(Link& link, std::string_view text) {
    return concat(link.status_prefix(), text);
}

// An interface request's reply as text (at most 255 bytes, up to a zero byte);
// nothing when the exchange failed.
std::optional<std::string> request_text(Link& link, std::uint8_t code) {
    const std::uint8_t request[] = {code};
    transport::ReplyBuffer reply;
    if (!link.interface_exchange(request, transport::channel::k_interface, reply, k_request_time_out_ms))
        return std::nullopt;
    return transport::text_up_to_zero(reply.payload());
}

// Both ends of the Meridian revision range are inclusive.
bool is_meridian_revision(std::uint16_t revision) {
    return revision >= k_revision_meridian_first && revision <= k_revision_meridian_last;
}

// Every framework request is the bytes 7 and 162 followed by the request code, sent as the final
// byte on the framework channel.
void send_framework_request(Link& link, std::uint8_t code) {
    link.queue_byte(7);
    link.queue_byte(162);
    link.send_final_byte_on_channel(code, k_framework_channel, 0, k_default_send_time_out_ms);
}

}  // namespace

// Purging first keeps stale bytes from being read as the replies below. Meridian probes return
// early, and identify reads their framework version instead.
void Identification::identify_wayfinder(Link& link) {
    State& s = s_;
    link.wayfinder_port().purge();
    s.meridian = hardware_type_supports_Meridian_framework(link);
    if (s.meridian) return;
    Check_firmware_version(link, 0x4058);
    // For majors above 16, the block at 0xC058 is read as well, and its version overwrites the
    // first.
    if (s.major > 16) Check_firmware_version(link, 0xC058);
    // The CRC stored in the probe is the low byte of the word at 0x7FFE. The updated image is
    // started only when that CRC equals the probe's computed CRC, the word at 0x4000 is not erased
    // (0xFFFF), and the probe is not WinDriver-class.
    const std::uint8_t stored_crc = static_cast<std::uint8_t>(link.READ_CABLE_WORD(0x7FFE) & 0xFF);
    if (stored_crc == USB_WAYFINDEK_GET_UPGRADE_CRC8(link) && link.READ_CABLE_WORD(0x4000) != 0xFFFF &&
        link.port_class() != PortClass::windriver) {
        // The probe holds an updated image whose checksum matches: start it.
        link.switch_to_updated_firmware();
    }
}

void Identification::identify_kestrel(Link& link) {
    State& s = s_;
    // A failed identify marks the link failed but does not stop the Meridian check that follows.
    // The version is read only for non-Meridian devices.
    if (!link.carrier().identify_with_time_out(k_request_time_out_ms)) link.set_HS_ERROR(k_link_failed);
    s.meridian = hardware_type_supports_Meridian_framework(link);
    if (!s.meridian) check_kestrel_version(link);
}

Identification::Identification(ports::PortManager& ports) : ports_(ports) {
    // Until a device reports its model, the slots use the names of model 1.
    s_.kestrel_names = kestrel_file_names_for_model(1, {});
}

Identification& identification_of(Link& link) { return link.port_manager().identification(); }

std::optional<transport::DeviceInformation> query_device_information(Link& link) {
    const auto text = request_text(link, request_code::k_device_information);
    if (!text) return std::nullopt;
    transport::DeviceInformation record;
    transport::parse_device_information_reply(*text, record, nullptr);
    return record;
}

// Shift speed is applied only to a working, open Kestrel link with no update running. Subkinds
// above 2 share shift_speeds[2].
void Identification::RESET_CABLE(Link& link) {
    KESTREL_TRACE(prefixed(link, "RESET_CABLE"));
    if (link.kind() == LinkKind::none) return;
    identify(link);
    const State& s = s_;
    if (!link.failed() && !s.update_busy && link.port_open() && link.kind() == LinkKind::kestrel) {
        const std::uint8_t subkind = std::min<std::uint8_t>(link.subkind(), 2);
        link.set_shift_speed(s.shift_speeds[subkind]);
    }
}

bool Identification::identify(Link& link) {
    State& s = s_;
    s.meridian = false;
    const LinkKind kind = link.kind();
    if (kind == LinkKind::none) return false;
    link.set_HS_ERROR(k_link_good);
    link.reset_request_buffers();
    // Any CommandException from the exchanges becomes a failed link, handled by the check that
    // follows.
    try {
        if (kind == LinkKind::wayfinder) {
            identify_wayfinder(link);
        } else {
            identify_kestrel(link);
        }
        if (s.meridian) {
            // The framework version splits as version/100 and version%100, so 563 becomes 5.63.
            // Versions below 10000 keep the major within 99.
            const std::uint32_t version = link.failed() ? 0 : meridian_framework_version(link, 4);
            s.major = static_cast<std::uint8_t>(link.failed() ? 0 : version / 100);
            s.minor = static_cast<std::uint8_t>(link.failed() ? 0 : version % 100);
        }
    } catch (const CommandException&) {
        // The link check raises once the hardware stops answering; that is the
        // "no answer" outcome below, not an error of the caller's call.
        link.set_HS_ERROR(k_link_failed);
    }
    if (link.failed()) {
        link.carrier().say(k_could_not_contact);
        return false;
    }
    const std::string name = interface_name(link);
    // Only plain Kestrel devices refresh their model code and file names, and only when the device
    // information can be read.
    if (kind == LinkKind::kestrel && link.subkind() == k_subkind_kestrel) {
        if (const auto information = query_device_information(link)) {
            s.model_code = information->model_code;
            s.kestrel_names = kestrel_file_names_for_model(information->model_code, s.kestrel_names);
        }
    }
    // Returns true only on the one call that announces the hardware, because the flag is cleared
    // here.
    if (!s.announce || link.failed()) return false;
    s.announce = false;
    link.carrier().say(concat(name, "detected - Flash Version ", version_text(s.major, s.minor)));
    return true;
}

// Returns, in order: the executable's folder, the library folder (the override when set), and a
// firmware folder under the temporary directory.
std::array<std::string, 3> Identification::firmware_folders() const {
    const State& s = s_;
    const std::string executable = platform::executable_path();
    const std::size_t slash = executable.rfind('/');
    const std::string executable_folder = slash == std::string::npos ? std::string(".") : executable.substr(0, slash);
    const std::string library_folder = s.folder_override.empty() ? platform::module_directory() : s.folder_override;
    return {executable_folder, library_folder, platform::temporary_directory() + "/kexxon/firmware"};
}

void Identification::check_bootloader(Link& link) {
    if (s_.meridian && in_bootloader(link)) {
        link.carrier().say(k_still_in_bootloader);
        link.set_HS_ERROR(k_link_failed);
    }
}

// WinDriver-class probes and Kestrel USB devices with a revision in the Meridian range answer
// without any exchange. Other Wayfinder probes are asked with request 1, and any pending reply
// counts as support; its two words are discarded. Other Kestrel devices qualify when their
// reported model code is 13 to 16. A failed query means no.
bool Identification::hardware_type_supports_Meridian_framework(Link& link) {
    KESTREL_TRACE("hardware_type_supports_Meridian_framework()");
    bool result = false;
    if (link.kind() == LinkKind::wayfinder) {
        if (link.port_class() == PortClass::windriver &&
            is_meridian_revision(ports_.wayfinder_probes().open_revision_code())) {
            result = true;
        } else {
            send_framework_request(link, 1);
            // Older probes do not know the request; their silence must not fail the link.
            link.set_HS_ERROR(k_link_good);
            if (link.reply_pending() > 0) {
                static_cast<void>(link.read_word());
                static_cast<void>(link.read_word());
                result = true;
            }
        }
    } else if (link.kind() == LinkKind::kestrel) {
        if (link.medium() == ports::Medium::kestrel_usb &&
            is_meridian_revision(ports_.kestrel_usb_devices().open_revision_code())) {
            result = true;
        } else if (const auto information = query_device_information(link)) {
            result = information->model_code >= 13 && information->model_code <= 16;
        }
    }
    if (trace::on()) {
        trace::write_line(concat("Result = ", support::upper_true_false(result)));
        if (!result) {
            trace::write_line(
                "ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        }
    }
    return result;
}

// Sends 4, the address high byte, the address low byte, and then a final 4, and reads two words
// back.
void Identification::Check_firmware_version(Link& link, std::uint16_t address) {
    State& s = s_;
    KESTREL_TRACE(concat("Check_firmware_version at address $", hex_digits(address, 8)));
    link.queue_byte(4);
    link.queue_byte(static_cast<std::uint8_t>(address >> 8));
    link.queue_byte(static_cast<std::uint8_t>(address & 0xFF));
    link.send_final_byte_short(4);
    const std::uint16_t major_word = link.read_word();
    const auto major_digit = static_cast<std::uint8_t>(major_word >> 8);
    // The major is the first word's high byte as an ASCII digit minus '0'.
    s.major = static_cast<std::uint8_t>(major_digit - 0x30);
    KESTREL_TRACE(concat(")  Interface Major Rev:", static_cast<char>(major_digit)));
    const std::uint16_t minor_word = link.read_word();
    const auto tens = static_cast<std::uint8_t>((minor_word >> 8) & 0x7F);
    const auto ones = static_cast<std::uint8_t>(minor_word & 0xFF);
    // 0x210 is 0x30*11, which removes '0' from both ASCII digits at once. For example, tens '6'
    // (54) and ones '3' (51) give 540+51-528 = 63.
    s.minor = static_cast<std::uint8_t>(tens * 10 + ones - 0x210);
    KESTREL_TRACE(concat(")  Interface Minor Rev:", static_cast<char>(tens), static_cast<char>(ones)));
    // The checksum word sits at the top of the same 16 KiB block: 0x4058 checks 0x7FFE and 0xC058
    // checks 0xFFFE. When it is erased, the version becomes 255.255, stored as 25755.
    if (link.READ_CABLE_WORD(static_cast<std::uint16_t>((address & 0xC000) | 0x3FFE)) == 0xFFFF) {
        KESTREL_TRACE("FIRMWARE BLOCK HAS NO CHECKSUM!");
        s.major = 255;
        s.minor = 255;
    }
    s.version_number = static_cast<std::uint16_t>(s.major * 100 + s.minor);
}

void Identification::check_kestrel_version(Link& link) {
    State& s = s_;
    KESTREL_TRACE(concat("check_kestrel_version(hs_error=", hex_digits(link.HS_ERROR(), 4), ")"));
    s.major = 0;
    s.minor = 0;
    // A failed link leaves 0.00. A missing reply is parsed as empty text.
    if (!link.failed()) {
        const auto text = request_text(link, request_code::k_firmware_version);
        const InterfaceVersion version = parse_version_text(text.value_or(std::string()));
        s.major = version.major;
        s.minor = version.minor;
    }
    s.version_number = static_cast<std::uint16_t>(s.major * 100 + s.minor);
    KESTREL_TRACE(prefixed(link, concat(")  Interface Version :", version_text(s.major, s.minor))));
}

std::uint32_t Identification::meridian_framework_version(Link& link, int section) {
    // A forced update reports version 0, so every file counts as newer.
    if (s_.force_update) return 0;
    std::uint8_t code = 2;
    // Sections 0 and 1 keep their own codes, 3, 5 and 6 map to 5, 3 and 4, and all other sections,
    // including 2 and 4, use code 2.
    switch (section) {
        case 0: code = 0; break;
        case 1: code = 1; break;
        case 3: code = 5; break;
        case 5: code = 3; break;
        case 6: code = 4; break;
        default: break;
    }
    send_framework_request(link, code);
    const std::uint32_t high = link.read_word();
    const std::uint32_t low = link.read_word();
    // Two reply words form the version; for example, high 0 and low 563 give 563. Values of 10000
    // or more are reported as 0.
    const std::uint32_t version = high * 65536 + low;
    return version < 10000 ? version : 0;
}

SectionInformation Identification::meridian_framework_section_information(Link& link, int section) {
    std::uint8_t code = 2;
    // This mapping differs from meridian_framework_version: negative sections use 0, and section 2
    // uses 1.
    if (section <= 0) {
        code = 0;
    } else if (section <= 2) {
        code = 1;
    } else if (section == 3) {
        code = 5;
    } else if (section == 5) {
        code = 3;
    } else if (section == 6) {
        code = 4;
    }
    send_framework_request(link, code);
    std::string reply;
    // At most 255 bytes are collected: Kestrel links take them from the reply buffer, and
    // Wayfinder links read them byte by byte until the link fails.
    if (link.kind() == LinkKind::kestrel) {
        const auto bytes = link.reply_bytes();
        reply.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 255)));
    } else {
        for (std::uint32_t pending = std::min<std::uint32_t>(link.reply_pending(), 255); pending > 0 && !link.failed();
             --pending) {
            reply.push_back(static_cast<char>(link.read_byte()));
        }
    }
    // The fallback sends a second request for the plain version and then marks the link failed, so
    // the caller gets a version together with a failed link.
    const auto fallback = [&] {
        SectionInformation information;
        information.version = meridian_framework_version(link, section);
        link.set_HS_ERROR(k_link_failed);
        return information;
    };
    if (link.failed()) return fallback();
    const auto information =
        parse_section_information(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    return information ? *information : fallback();
}

bool in_bootloader(Link& link) {
    link.queue_byte(7);
    link.send_final_byte_on_channel(163, k_framework_channel, 0, k_default_send_time_out_ms);
    // Only a reply byte of exactly 1 means the device is in the bootloader.
    return link.read_byte() == 1;
}

std::uint8_t USB_WAYFINDEK_GET_UPGRADE_CRC8(Link& link) {
    link.queue_byte(7);
    link.send_final_byte_short(149);
    // The probe's computed CRC is the low byte of its reply word.
    return static_cast<std::uint8_t>(link.read_word() & 0xFF);
}

std::string version_text(unsigned major, unsigned minor) {
    // The minor is padded to two digits: (5, 3) gives "5.03" and (5, 63) gives "5.63". Minors of
    // 100 or more are not padded.
    return concat(major, ".", minor < 10 ? "0" : "", minor);
}

std::string Identification::interface_name(Link& link) const {
    if (link.kind() == LinkKind::kestrel) {
        switch (link.subkind()) {
            case k_subkind_kestrel: return "KESTREL ";
            case k_subkind_loopwatch: return "LOOPWATCH ";
            case k_subkind_opensda: return "OpenSDA ";
            default: return "K&X Interface ";
        }
    }
    // Wayfinder names depend on the major version alone. The trailing space separates the name
    // from the text identify appends.
    switch (s_.major) {
        case 2: return "CABLE12 ";
        case 3:
        case 4: return "BDM WAYFINDER ";
        case 5: return "USB-WF-ARM ";
        default: return "K&X Interface ";
    }
}

FileSlots kestrel_file_names_for_model(std::int32_t model_code, const FileSlots& held) {
    if (model_code == 0) return {"kestrelarcens.???", "kestrelarcens.???", "kestrelarcen2.???", "arckernelen2"};
    if (model_code == 1) return {"kestrelionens.???", "kestrelionens.???", "kestrelionen2.???", "ionkernelen2"};
    if (model_code == 255) return {"xxxbadxxx", "xxxbadxxx", "xxxbadxxx", "xxxbadxxx"};
    if (model_code > 3) {
        const std::string both = concat("kestrelsap", model_code, "ens.???");
        return {both, both, concat("kestrelsap", model_code, "en2.???"), "sapkernelen2"};
    }
    return held;
}

void Identification::set_shift_speed_setting(std::uint8_t subkind, std::uint16_t speed) {
    // A subkind outside the table is ignored.
    if (subkind < s_.shift_speeds.size()) s_.shift_speeds[subkind] = speed;
}

}  // namespace kestrel::link::identification
