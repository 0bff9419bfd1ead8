// SPDX-License-Identifier: MIT
#include "control.h"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace kestrel::sim {

namespace {

// Splits a spec into ordered key/value pairs. For example, "name=A\,B,model=13" gives
// ("name","A,B") and ("model","13"). A backslash takes the next character literally, so escaped
// commas stay inside a value, and a backslash at the very end is kept as itself. Duplicate keys
// are all kept in order, so when the pairs are applied the later one overrides the earlier.
std::vector<std::pair<std::string, std::string>> split_spec(std::string_view spec) {
    std::vector<std::pair<std::string, std::string>> items;
    std::string current;
    // Ends one item. Empty items, from ",," or a trailing comma, are dropped. An item without '='
    // gets an empty value. Only the first '=' separates key from value, so "name=a=b" gives key
    // "name" and value "a=b". Escapes are resolved before this split, so an escaped '=' still
    // separates.
    auto finish = [&] {
        if (current.empty()) return;
        const auto equals = current.find('=');
        if (equals == std::string::npos) {
            items.emplace_back(current, "");
        } else {
            items.emplace_back(current.substr(0, equals), current.substr(equals + 1));
        }
        current.clear();
    };
    for (std::size_t i = 0; i < spec.size(); ++i) {
        // The escape is consumed by advancing i past it, so a doubled backslash yields one
        // backslash and a backslash before a comma yields a literal comma.
        if (spec[i] == '\\' && i + 1 < spec.size()) {
            current += spec[++i];
        } else if (spec[i] == ',') {
            finish();
        } else {
            current += spec[i];
        }
    }
    // The last item has no comma after it, so it must be finished here or it would be lost.
    finish();
    return items;
}

// Parses a whole value as a decimal Number with from_chars. It accepts no leading '+', no spaces
// and no unit suffix, and no minus sign for unsigned types. "12" gives 12, while "12ms", "", "-1"
// for an unsigned type, or a value beyond the type's range each throw a SimError that names the
// key.
template <typename Number>
Number number(std::string_view key, std::string_view value) {
    Number result{};
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
    // The end pointer must reach the end of value, so trailing text fails even when a numeric
    // prefix parsed without error.
    if (error != std::errc{} || end != value.data() + value.size() || value.empty())
        throw SimError("'" + std::string(key) + "' wants a number, not '" + std::string(value) + "'");
    return result;
}

// Reads an on/off switch. An empty value counts as true, so a bare key such as "serial" (which
// split_spec gives an empty value) switches it on. Any word outside both lists throws.
bool flag(std::string_view key, std::string_view value) {
    if (value.empty() || value == "1" || value == "yes" || value == "on" || value == "true") return true;
    if (value == "0" || value == "no" || value == "off" || value == "false") return false;
    throw SimError("'" + std::string(key) + "' wants 0 or 1, not '" + std::string(value) + "'");
}

// Reads "02:4B:58:00:00:01" style addresses. Each %2x takes one or two hex digits in either case.
// The trailing %c matches only when text follows the sixth pair, which makes sscanf return 7 and
// rejects the value. Fewer than six pairs return less than 6 and are rejected too.
std::array<std::uint8_t, 6> parse_mac(std::string_view value) {
    std::array<std::uint8_t, 6> mac{};
    unsigned parts[6];
    char tail = 0;
    const std::string text(value);
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &parts[4], &parts[5], &tail) != 6)
        throw SimError("'mac' wants six hex pairs like 02:4B:58:00:00:01, not '" + text + "'");
    // Each part came from at most two hex digits, so it fits the byte cast.
    for (int i = 0; i < 6; ++i) mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(parts[i]);
    return mac;
}

// Applies one identity key and returns false for keys it does not know, so parse_programmer_spec
// can go on to the device and USB tables. Numeric keys here take decimal only. Text keys take the
// value verbatim, including spaces. Setting mac also raises mac_set.
bool apply_identity_key(Identity& identity, const std::string& key, const std::string& value) {
    if (key == "name") identity.name = value;
    else if (key == "model") identity.model_code = number<int>(key, value);
    else if (key == "fw") identity.firmware_version = value;
    else if (key == "ident") identity.identification = value;
    else if (key == "mac") { identity.mac = parse_mac(value); identity.mac_set = true; }
    else if (key == "text4") identity.text4 = value;
    else if (key == "byte5") identity.byte5 = number<int>(key, value);
    else if (key == "byte6") identity.byte6 = number<int>(key, value);
    else if (key == "text7") identity.text7 = value;
    else if (key == "text8") identity.text8 = value;
    else if (key == "rev") identity.revision = value;
    else if (key == "d1") identity.first_duration_s = number<std::uint32_t>(key, value);
    else if (key == "d2") identity.second_duration_s = number<std::uint32_t>(key, value);
    else if (key == "text13") identity.text13 = value;
    else if (key == "text14") identity.text14 = value;
    else if (key == "tail") identity.tail = value;
    else if (key == "framework") identity.framework_version = number<std::uint32_t>(key, value);
    else if (key == "reset_ms") identity.reset_duration = std::chrono::milliseconds(number<int>(key, value));
    else if (key == "reboot_ms") identity.reboot_duration = std::chrono::milliseconds(number<int>(key, value));
    else if (key == "usb_ident") identity.usb_identification = value;
    else return false;
    // Reached only by a recognised key; an exception from a number parse skips it and propagates
    // to the caller.
    return true;
}

// Decimal, or hexadecimal after "0x" (error codes and addresses read better so).
template <typename Number>
Number any_number(std::string_view key, std::string_view value) {
    // A hex value needs at least one digit after the prefix. A bare "0x" has size 2, so it falls
    // through to the decimal parse and fails there. For example, "0x1F" gives 31 and "0X4b58"
    // gives 0x4B58, while "31" takes the decimal path.
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        Number result{};
        const auto digits = value.substr(2);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result, 16);
        // As in number, the digits must be consumed whole, so "0x1G" or "0x12 " throws with the
        // original text in the message.
        if (error != std::errc{} || end != digits.data() + digits.size())
            throw SimError("'" + std::string(key) + "' wants a number, not '" + std::string(value) + "'");
        return result;
    }
    return number<Number>(key, value);
}

// A number, or "-" for none.
template <typename Number>
std::optional<Number> optional_number(std::string_view key, std::string_view value) {
    // "-" gives an empty optional, so a setting that was given a number can be set back to none by
    // a later device command.
    if (value == "-") return std::nullopt;
    return any_number<Number>(key, value);
}

// "desc[:bytes];desc[:bytes];..." (the descriptions may not hold ';').
std::vector<StoredImage> parse_images(std::string_view key, std::string_view value) {
    // Parses an image list such as "Boot;App:0x2000", where Boot keeps StoredImage's default size
    // and App gets 8192 bytes. An empty value gives an empty list, which replaces any images
    // configured before. The whole spec was comma-split first, so a comma inside a description
    // must be escaped.
    std::vector<StoredImage> images;
    while (!value.empty()) {
        const auto end = value.find(';');
        std::string_view item = value.substr(0, end);
        // Advances past the ';', or to an empty view when this was the last item, which ends the
        // loop.
        value = end == std::string_view::npos ? std::string_view{} : value.substr(end + 1);
        // Empty items, as in "A;;B" or a trailing ';', are skipped and produce no image.
        if (item.empty()) continue;
        StoredImage image;
        // The split uses the last colon, so "a:b:512" gives description "a:b" and size 512. But
        // "a:b" tries to read "b" as a size and throws.
        if (const auto colon = item.rfind(':'); colon != std::string_view::npos) {
            image.size_bytes = any_number<std::uint32_t>(key, item.substr(colon + 1));
            item = item.substr(0, colon);
        }
        image.description = std::string(item);
        images.push_back(std::move(image));
    }
    return images;
}

// A programmer found in its bootloader has no application it could start:
// only a valid CRC record gets it out again.
void set_in_bootloader(InterfaceFirmware& firmware, bool in_bootloader) {
    // Both flags always move together, so bootloader=0 also clears application_record_erased
    // rather than leaving a stale erased record behind.
    firmware.in_bootloader = in_bootloader;
    firmware.application_record_erased = in_bootloader;
}

// Applies one device key and returns false when the key is unknown. Most keys reach nested parts
// of the model: plan for run timing and results, store_faults for image store refusals,
// result_faults for the timing record and screen, and firmware for the interface versions. Keys
// parsed by any_number accept 0x values, while counts, versions and millisecond durations take
// decimal only.
bool apply_device_key(DeviceModel& device, const std::string& key, const std::string& value) {
    if (key == "images") device.internal_images = parse_images(key, value);
    else if (key == "card_images") device.external_images = parse_images(key, value);
    else if (key == "card") device.card_present = flag(key, value);
    else if (key == "card_label") device.card_label = value;
    else if (key == "card_size") device.card_size_bytes = any_number<std::uint32_t>(key, value);
    else if (key == "card_further") device.card_further = any_number<std::uint32_t>(key, value);
    else if (key == "mem_variant") device.memory_variant = any_number<std::uint8_t>(key, value);
    else if (key == "busy_polls") device.plan.busy_polls = number<int>(key, value);
    else if (key == "busy_ms") device.plan.busy_time = std::chrono::milliseconds(number<int>(key, value));
    else if (key == "busy_code") device.plan.busy_code = any_number<std::uint8_t>(key, value);
    else if (key == "error_code") device.plan.error_code = any_number<std::uint16_t>(key, value);
    else if (key == "error_addr") device.plan.error_address = any_number<std::uint32_t>(key, value);
    else if (key == "missing_error") device.missing_image_error = any_number<std::uint16_t>(key, value);
    else if (key == "dyn_status") device.dynamic_status = any_number<std::uint16_t>(key, value);
    else if (key == "dyn_addr") device.dynamic_error_address = any_number<std::uint32_t>(key, value);
    else if (key == "refuse_dynamic") device.refuse_dynamic_program = flag(key, value);
    else if (key == "feature_query") device.feature_query_answer = flag(key, value);
    else if (key == "open_error") device.store_faults.open_error = any_number<std::uint16_t>(key, value);
    else if (key == "finish_reply") device.store_faults.finish_reply = optional_number<std::uint16_t>(key, value);
    else if (key == "store_abandoned_ms")
        device.store_abandoned_after = std::chrono::milliseconds(number<int>(key, value));
    else if (key == "internal_capacity")
        device.store_faults.internal_capacity = optional_number<std::uint32_t>(key, value);
    else if (key == "external_capacity")
        device.store_faults.external_capacity = optional_number<std::uint32_t>(key, value);
    else if (key == "product") device.json.security.product_number = value;
    else if (key == "timing_unparseable") device.result_faults.timing_unparseable = flag(key, value);
    else if (key == "timing_zero_frequency") device.result_faults.timing_zero_frequency = flag(key, value);
    else if (key == "timing_blocks")
        device.result_faults.timing_claimed_blocks = optional_number<std::uint32_t>(key, value);
    else if (key == "screen_bytes") device.result_faults.screen_bytes = optional_number<std::size_t>(key, value);
    else if (key == "boot_version") device.firmware.bootloader_version = number<std::uint32_t>(key, value);
    else if (key == "bootstrap_version") device.firmware.bootstrap_version = number<std::uint32_t>(key, value);
    else if (key == "app_version") device.firmware.application_version = number<std::uint32_t>(key, value);
    else if (key == "bootloader") set_in_bootloader(device.firmware, flag(key, value));
    else return false;
    // Reached only for a recognised key whose value parsed.
    return true;
}

// Setting any USB key gives the programmer a USB face, as link= gives it a serial line.
bool apply_usb_key(UsbConfig& usb, const std::string& key, const std::string& value) {
    // "usb" is the only key that can turn the face off: it sets enabled from its flag and returns
    // at once. Every other USB key reaches the end, which forces enabled on, so
    // "usb=0,usb_vendor=1" ends enabled while "usb_vendor=1,usb=0" ends disabled. usb_ident is
    // handled by apply_identity_key.
    if (key == "usb") { usb.enabled = flag(key, value); return true; }
    if (key == "usb_vendor") usb.vendor = any_number<std::uint16_t>(key, value);
    else if (key == "usb_product") usb.product = any_number<std::uint16_t>(key, value);
    else if (key == "usb_fw") usb.firmware = any_number<std::uint16_t>(key, value);
    else if (key == "usb_interface") usb.interface_number = any_number<std::uint8_t>(key, value);
    else return false;
    // Any recognised usb_ key other than "usb" itself enables the face.
    usb.enabled = true;
    return true;
}

// Accepts 0 to 100 inclusive, so "100" passes and "101" or "-1" throws. A non-number throws from
// number first, with its own message.
int percent(std::string_view key, std::string_view value) {
    const int result = number<int>(key, value);
    if (result < 0 || result > 100) throw SimError("'" + std::string(key) + "' wants 0 to 100, not '" + std::string(value) + "'");
    return result;
}

// Summarises the store session. It prints "-" when there is none; otherwise it prints
// mode@media:bytes, with ":refused" when the session was refused. For example, a refused update of
// 4096 buffered bytes on media 1 prints "update@1:4096:refused". The media value is cast so it
// prints as an integer.
std::string store_text(const DeviceModel& device) {
    if (!device.store_session) return "-";
    const StoreSession& session = *device.store_session;
    return std::string(session.replaces_media ? "update" : "add") + "@" +
           std::to_string(static_cast<int>(session.media)) + ":" + std::to_string(session.bytes.size()) +
           (session.refused ? ":refused" : "");
}

// "<bootloader>/<bootstrap>/<application>[:bootloader]"; 0 = the derived version.
std::string firmware_text(const InterfaceFirmware& firmware) {
    // The three versions print in decimal, separated by '/'. For example, versions 410, 0 and 0 in
    // the bootloader print "410/0/0:bootloader".
    return std::to_string(firmware.bootloader_version) + "/" + std::to_string(firmware.bootstrap_version) + "/" +
           std::to_string(firmware.application_version) + (firmware.in_bootloader ? ":bootloader" : "");
}

// digits is a minimum width with zero padding and uppercase letters, so hex_text(0x1F, 4) is
// "0x001F" and hex_text(0xFF, 2) is "0xFF". A larger value prints more digits than asked. The
// 16-character buffer holds "0x", eight digits and the terminator for any 32-bit value at the
// widths used here.
std::string hex_text(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Reads the next word as a decimal id. A missing word and a non-numeric word give different error
// texts. Whether the id names an existing programmer is left to the simulator call that uses it.
int parse_id(std::istringstream& words) {
    std::string text;
    if (!(words >> text)) throw SimError("missing programmer id");
    return number<int>("id", text);
}

// Returns the rest of the line after the words already read, with leading blanks and tabs dropped,
// so a spec may contain spaces: "add name=A B" sets the name "A B". Trailing blanks are kept, and
// an empty remainder gives an empty string.
std::string rest_of(std::istringstream& words) {
    std::string rest;
    std::getline(words, rest);
    const auto start = rest.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : rest.substr(start);
}

// Maps a counter name to its field, throwing on unknown names. The names and their order match the
// keys describe_counters prints, so any name shown by "counters" can be given to "wait". A new
// counter has to be added here and in describe_counters to stay reachable by both.
std::uint64_t counter_value(const Counters& c, const std::string& name) {
    if (name == "requests_executed") return c.requests_executed;
    if (name == "duplicates_answered") return c.duplicates_answered;
    if (name == "blocks_run_again") return c.blocks_run_again;
    if (name == "acks_sent") return c.acks_sent;
    if (name == "naks_sent") return c.naks_sent;
    if (name == "replies_sent") return c.replies_sent;
    if (name == "discovery_answers") return c.discovery_answers;
    if (name == "presence_answers") return c.presence_answers;
    if (name == "serial_frames") return c.serial_frames;
    if (name == "serial_bad_frames") return c.serial_bad_frames;
    if (name == "unknown_requests") return c.unknown_requests;
    if (name == "ignored_datagrams") return c.ignored_datagrams;
    if (name == "resets") return c.resets;
    if (name == "executions_started") return c.executions_started;
    if (name == "status_polls") return c.status_polls;
    if (name == "link_tests") return c.link_tests;
    if (name == "datagrams_lost") return c.datagrams_lost;
    if (name == "usb_frames") return c.usb_frames;
    if (name == "usb_replies") return c.usb_replies;
    if (name == "usb_bad_frames") return c.usb_bad_frames;
    if (name == "firmware_commands") return c.firmware_commands;
    if (name == "firmware_writes") return c.firmware_writes;
    if (name == "firmware_reboots") return c.firmware_reboots;
    throw SimError("no counter named '" + name + "'");
}

}  // namespace

// Applies a programmer spec left to right onto config, so later keys override earlier ones.
// Programmer-level keys are checked first, then the identity, device and USB tables in that order,
// and the first table that knows a key takes it. An unknown key or a bad value throws with config
// partly filled; handle then discards its local config and adds nothing.
void parse_programmer_spec(std::string_view spec, ProgrammerConfig& config) {
    for (const auto& [key, value] : split_spec(spec)) {
        if (key == "ip") config.ip = value;
        else if (key == "wayfinder") {
            // A probe lives on USB only; its name is what the host opens it by.
            config.wayfinder_probe = WayfinderProbeConfig{};
            // Each wayfinder key starts a fresh probe config, replacing any earlier one, and
            // stores its value as the probe's serial.
            config.wayfinder_probe->serial = value;
            // USB is switched on here directly, not through apply_usb_key.
            config.usb.enabled = true;
        }
        else if (key == "serial") config.serial = flag(key, value);
        else if (key == "link") { config.serial_link = value; config.serial = true; }
        else if (!apply_identity_key(config.identity, key, value) && !apply_device_key(config.device, key, value) &&
                 !apply_usb_key(config.usb, key, value))
            throw SimError("unknown programmer setting '" + key + "'");
    }
}

// Only identity keys are accepted, so device or USB keys throw here. Keys already applied before
// the throw remain in identity.
void parse_identity_spec(std::string_view spec, Identity& identity) {
    for (const auto& [key, value] : split_spec(spec)) {
        if (!apply_identity_key(identity, key, value)) throw SimError("unknown identity setting '" + key + "'");
    }
}

// Only device keys are accepted. As with identity, keys applied before a throw remain in device.
void parse_device_spec(std::string_view spec, DeviceModel& device) {
    for (const auto& [key, value] : split_spec(spec)) {
        if (!apply_device_key(device, key, value)) throw SimError("unknown device setting '" + key + "'");
    }
}

// Builds one state line, such as "state 1 images=2+0 selected=0 running=0 error=0x0000@0x00000000
// card=1 ...". It ends with the used bytes, the store summary and the firmware versions.
// selected_image is brace-converted to int, which prints it as a number and refuses a narrowing
// conversion at compile time. The error code is padded to 4 hex digits and its address to 8.
std::string describe_device(int id, const DeviceModel& device) {
    std::ostringstream out;
    out << "state " << id << " images=" << device.internal_images.size() << "+" << device.external_images.size()
        << " selected=" << int{device.selected_image} << " running=" << (device.running ? 1 : 0)
        << " error=" << hex_text(device.last_error_code, 4) << "@" << hex_text(device.last_error_address, 8)
        << " card=" << (device.card_present ? 1 : 0) << " power=" << (device.target_power ? 1 : 0)
        << " target_bytes=" << device.target_memory.size() << " link_tests=" << device.link_tests
        << " used=" << device.used_internal_bytes() << "+" << device.used_external_bytes()
        << " store=" << store_text(device) << " firmware=" << firmware_text(device.firmware);
    return out.str();
}

// "board K HEX" for each image start kept, the LEN bytes at ADDR as that board held them.
std::vector<std::string> describe_boards(const DeviceModel& device, std::uint32_t address, std::uint32_t length) {
    // Walks device.boards, each a map from address to byte, numbering them from 1. For each board
    // it prints LEN bytes as two hex digits each, with no separator. Addresses a map lacks read as
    // FF. For example, address 0x100, length 3 and a board holding only 0x101=0x12 give "board 1
    // FF12FF".
    std::vector<std::string> lines;
    std::size_t number = 0;
    for (const auto& memory : device.boards) {
        std::string line = "board " + std::to_string(++number) + " ";
        for (std::uint32_t i = 0; i < length; ++i) {
            const auto found = memory.find(address + i);
            // substr(2) drops the "0x" that hex_text adds, leaving just the two digits.
            line += hex_text(found == memory.end() ? 0xFF : found->second, 2).substr(2);
        }
        lines.push_back(line);
    }
    return lines;
}

// Applies one fault key, throwing on unknown keys. Counts, sizes and delays take decimal only.
// loss_seed alone accepts 0x, and loss_percent is range-checked through percent. stray_from is
// stored as the raw text. Values replace the field's previous value, not add to it.
void apply_fault_setting(Faults& faults, std::string_view key_view, std::string_view value) {
    const std::string key(key_view);
    if (key == "silent") faults.silent = flag(key, value);
    else if (key == "ignore_discovery") faults.ignore_discovery = flag(key, value);
    else if (key == "nak") faults.nak_blocks = number<int>(key, value);
    else if (key == "drop_acks") faults.drop_acks = number<int>(key, value);
    else if (key == "drop_replies") faults.drop_replies = number<int>(key, value);
    else if (key == "truncate") faults.truncate_replies = number<int>(key, value);
    else if (key == "truncate_to") faults.truncate_to = number<std::size_t>(key, value);
    else if (key == "stray") faults.stray_replies = number<int>(key, value);
    else if (key == "stray_from") faults.stray_from = std::string(value);
    else if (key == "ack_delay_ms") faults.ack_delay = std::chrono::milliseconds(number<int>(key, value));
    else if (key == "reply_delay_ms") faults.reply_delay = std::chrono::milliseconds(number<int>(key, value));
    else if (key == "loss_percent") faults.loss_percent = percent(key, value);
    else if (key == "loss_seed") faults.loss_seed = any_number<std::uint32_t>(key, value);
    else if (key == "usb_wrong_marker") faults.usb_wrong_marker = number<int>(key, value);
    else if (key == "usb_length_overrun") faults.usb_length_overrun = number<int>(key, value);
    else if (key == "wf_erase_fail") faults.wf_erase_fail = number<int>(key, value);
    else if (key == "wf_program_fail") faults.wf_program_fail = number<int>(key, value);
    else if (key == "fw_blank_check_fail") faults.fw_blank_check_fail = number<int>(key, value);
    else if (key == "fw_crc_mismatch") faults.fw_crc_mismatch = number<int>(key, value);
    else if (key == "fw_drop_reboot") faults.fw_drop_reboot = number<int>(key, value);
    else if (key == "fw_reboot_silence_ms")
        faults.fw_reboot_silence = std::chrono::milliseconds(number<int>(key, value));
    else if (key == "fw_power_loss_after_erase") faults.fw_power_loss_after_erase = number<int>(key, value);
    else if (key == "fw_erase_fail") faults.fw_erase_fail = number<int>(key, value);
    else throw SimError("unknown fault '" + key + "'");
}

std::string describe_programmer(const Simulator& simulator, int id) {
    const Identity identity = simulator.identity(id);
    const std::string ip = simulator.address(id);
    const std::string serial = simulator.serial_path(id);
    std::string line = "programmer " + std::to_string(id) + " name=" + identity.name +
                       " model=" + std::to_string(identity.model_code) + " ip=" + (ip.empty() ? "-" : ip) +
                       " serial=" + (serial.empty() ? "-" : serial);
    const UsbConfig usb = simulator.usb_config(id);
    if (usb.enabled) {
        line += " usb=" + hex_text(usb.vendor, 4) + ":" + hex_text(usb.product, 4) + " usb_fw=" +
                std::to_string(usb.firmware) + (simulator.usb_attached(id) ? "" : " (detached)");
    }
    return line;
}

// Prints every counter as name=value on one line, in the same order and with the same names
// counter_value accepts.
std::string describe_counters(const Counters& c) {
    std::ostringstream out;
    out << "requests_executed=" << c.requests_executed << " duplicates_answered=" << c.duplicates_answered
        << " blocks_run_again=" << c.blocks_run_again
        << " acks_sent=" << c.acks_sent << " naks_sent=" << c.naks_sent << " replies_sent=" << c.replies_sent
        << " discovery_answers=" << c.discovery_answers << " presence_answers=" << c.presence_answers
        << " serial_frames=" << c.serial_frames << " serial_bad_frames=" << c.serial_bad_frames
        << " unknown_requests=" << c.unknown_requests << " ignored_datagrams=" << c.ignored_datagrams
        << " resets=" << c.resets << " executions_started=" << c.executions_started
        << " status_polls=" << c.status_polls << " link_tests=" << c.link_tests
        << " datagrams_lost=" << c.datagrams_lost << " usb_frames=" << c.usb_frames
        << " usb_replies=" << c.usb_replies << " usb_bad_frames=" << c.usb_bad_frames
        << " firmware_commands=" << c.firmware_commands << " firmware_writes=" << c.firmware_writes
        << " firmware_reboots=" << c.firmware_reboots;
    return out.str();
}

// Handles one control line and returns its output lines. Blank lines and lines whose first word
// starts with '#' return no lines at all, not even "ok". Every other line ends with "ok", or with
// "error: <what>" when anything threw, and lines pushed before the throw stay in front of it.
// Commands that change a programmer parse onto a copy and write back only if parsing succeeded.
std::vector<std::string> ControlSession::handle(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream words{std::string(line)};
    std::string verb;
    if (!(words >> verb) || verb[0] == '#') return out;
    try {
        if (verb == "help") {
            std::istringstream help(usage_text());
            // Help output is split into one returned line per text line, then followed by "ok"
            // like any other command.
            for (std::string text; std::getline(help, text);) out.push_back(text);
        } else if (verb == "add") {
            ProgrammerConfig config;
            parse_programmer_spec(rest_of(words), config);
            // add_programmer returns the new id, which is described at once so the caller learns
            // its address and serial path.
            out.push_back(describe_programmer(simulator_, simulator_.add_programmer(config)));
        } else if (verb == "list") {
            for (int id : simulator_.programmer_ids()) out.push_back(describe_programmer(simulator_, id));
        } else if (verb == "identity") {
            const int id = parse_id(words);
            Identity identity = simulator_.identity(id);
            parse_identity_spec(rest_of(words), identity);
            // Reached only if every identity key parsed, so a bad key leaves the programmer's
            // identity unchanged.
            simulator_.set_identity(id, identity);
        } else if (verb == "device") {
            const int id = parse_id(words);
            const std::string spec = rest_of(words);
            DeviceModel device;
            // The device is read in one with_state call and written back in a second. Between
            // them, parse_device_spec works on the local copy, so a throw skips the write-back and
            // leaves the state as it was.
            simulator_.with_state(id, [&](ProgrammerState& state) { device = state.device; });
            parse_device_spec(spec, device);
            simulator_.with_state(id, [&](ProgrammerState& state) { state.device = device; });
        } else if (verb == "state") {
            const int id = parse_id(words);
            std::string line;
            // The text is built inside the callback and pushed to out after it returns.
            simulator_.with_state(id, [&](ProgrammerState& state) { line = describe_device(id, state.device); });
            out.push_back(line);
        } else if (verb == "boards") {
            const int id = parse_id(words);
            std::string address, length;
            // Both address and length are required; a missing word gives the usage message.
            if (!(words >> address >> length)) throw SimError("usage: boards <id> <address> <length>");
            const auto bytes = number<std::uint32_t>("length", length);
            // The length is checked before state is touched. The address is parsed inside the
            // callback with any_number, so it may be hex, while the length is decimal only.
            if (bytes == 0 || bytes > 64) throw SimError("boards shows 1 to 64 bytes of each");
            std::vector<std::string> lines;
            simulator_.with_state(id, [&](ProgrammerState& state) {
                lines = describe_boards(state.device, any_number<std::uint32_t>("address", address), bytes);
            });
            out.insert(out.end(), lines.begin(), lines.end());
        } else if (verb == "fault") {
            const int id = parse_id(words);
            Faults faults = simulator_.faults(id);
            // Every remaining word is itself a comma list, so "fault 1 nak=2 drop_acks=1,silent"
            // sets nak to 2, drop_acks to 1 and silent on. The faults start from the current ones,
            // so settings accumulate until "clear". All words are parsed before set_faults, so one
            // bad word applies none.
            for (std::string item; words >> item;) {
                for (const auto& [key, value] : split_spec(item)) apply_fault_setting(faults, key, value);
            }
            simulator_.set_faults(id, faults);
        } else if (verb == "clear") {
            simulator_.clear_faults(parse_id(words));
        } else if (verb == "counters") {
            const int id = parse_id(words);
            out.push_back("counters " + std::to_string(id) + " " + describe_counters(simulator_.counters(id)));
        } else if (verb == "reset-counters") {
            simulator_.reset_counters(parse_id(words));
        } else if (verb == "wait") {
            const int id = parse_id(words);
            std::string name, at_least, timeout;
            if (!(words >> name >> at_least >> timeout)) throw SimError("usage: wait <id> <counter> <n> <ms>");
            // N is decimal and 64-bit, compared with >= so a counter already past N succeeds at
            // once.
            const auto wanted = number<std::uint64_t>("n", at_least);
            counter_value(Counters{}, name);  // reject unknown names before waiting
            // On timeout the error reports the counter's value read after the wait, e.g. "timed
            // out: acks_sent = 2". The timeout is parsed only after the name check.
            if (!simulator_.wait_until(
                    id, [&](const Counters& c) { return counter_value(c, name) >= wanted; },
                    std::chrono::milliseconds(number<int>("ms", timeout))))
                throw SimError("timed out: " + name + " = " +
                               std::to_string(counter_value(simulator_.counters(id), name)));
        } else if (verb == "usb-detach") {
            simulator_.usb_detach(parse_id(words));
        } else if (verb == "usb-attach") {
            simulator_.usb_attach(parse_id(words));
        } else if (verb == "quit" || verb == "exit") {
            // quit only raises the flag; the line still answers "ok".
            quit_ = true;
        } else {
            throw SimError("unknown command '" + verb + "' (try help)");
        }
        // Appended only when no exception was thrown by the command above.
        out.push_back("ok");
    } catch (const std::exception& error) {
        // Any std::exception is turned into an error line, so one bad command never ends the
        // session.
        out.push_back(std::string("error: ") + error.what());
    }
    return out;
}

// Returns the help and option text that "help" prints line by line. It is a raw string literal, so
// backslashes and quotes appear exactly as written.
std::string usage_text() {
    return R"(Usage: kestrel-sim [OPTIONS]

Plays Kestrel programmers for the SDK, its tests, the demo and the benchmarks.
Each programmer answers on its own address at UDP port 8738 and/or on a
serial line over a pseudo-terminal; discovery broadcasts reach all of them.
Addresses must lie in 127.0.0.0/8 or 10.77.0.0/24 (the test namespace's
veth addresses); nothing is sent anywhere else.

Options:
  --programmer SPEC   add a programmer (repeatable); SPEC is key=value,...
  --serial SPEC       add a programmer on a serial line (same as SPEC,serial=1)
  --usb-socket PATH   serve the USB driver test double (build/lib/usb-double)
                      on a local socket; point KESTREL_USB_SIM_SOCKET at PATH
  --exit-on-eof       quit when standard input closes (for parent processes)
  --no-control        do not read commands from standard input
  -v, --verbose       log every request, reply and fault to standard error
  -h, --help          show this text

Programmer keys (a backslash escapes a comma in a value):
  ip=ADDR      UDP face at ADDR:8738         serial[=1]  pty serial face
  link=PATH    symlink PATH to the pty slave (implies serial)
  name=TEXT    device name                   model=N     model code (13)
  fw=TEXT      firmware version text (4.10)  mac=AA:BB:CC:DD:EE:FF
  ident=TEXT   identification text (must start K&X to be accepted)
  d1=S d2=S    the two durations in seconds  rev=TEXT    revision word
  text4= byte5= byte6= text7= text8= text13= text14= tail=
               the remaining words of the device information line
  framework=N  framework version (default major*100+minor of fw)
  reset_ms=N   silence after a reset request (1000); over USB the device
               is unplugged for as long
  reboot_ms=N  silence after a reboot of the interface firmware (300)
  usb[=1]      a USB face (needs --usb-socket to be reachable); any usb_ key
               implies it:  usb_vendor=N (0x4B58)  usb_product=N (1)
               usb_fw=N  release number, bcdDevice (256); 2320..2361 take the
                         second standard markers, 2323..2361 meridian frames
               usb_interface=N (0)
  usb_ident=TEXT  answer to request 0x0B over USB: "K&X,<kind>,<name>,...";
               default the device information line
  wayfinder=NAME  play an older Wayfinder probe named NAME on USB instead
               (updated image 1.27, factory image 1.20)

Device keys (on the command line and with "device"; numbers may be 0x...):
  images=D[:BYTES];...        internal images (description, size 4096)
  card_images=D[:BYTES];...   images on the external card
               Images are numbered internal first. Each gets an identifier
               img-XXXXXXXX and an address: internal from 0x10000000,
               external from 0x40000000, end to end. Configured images
               read as erased memory; stored ones read as stored.
  card=0|1 card_label=TEXT card_size=BYTES card_further=N   the card (present)
  mem_variant=N      command 11 answer: 1 large (7103 KB), 0 small (3007 KB)
  busy_polls=N       status polls answered "running" after a start (2)
  busy_ms=MS         ... and running at least this long (0)
  busy_code=N        low byte while running: 0xFF (default) or 1
  error_code=N error_addr=N   last error code and address after a run
  missing_error=N    last error code after starting an image that is not there
  dyn_status=N dyn_addr=N     dynamic read status word (0) and its address
  refuse_dynamic=0|1 dynamic program requests fail the link
  feature_query=0|1  special feature query answer (1)
  open_error=N       image store opens (9, 6) report this last error and are
                     refused (0: none)
  finish_reply=N|-   command 14 answers this word; the image is stored only
                     when it is 0xFFFF (-: the normal 0xFFFF)
  internal_capacity=BYTES|-   internal memory size instead of mem_variant's
  external_capacity=BYTES|-   card capacity instead of card_size (card=0:
                     no card, every external store is refused)
               A refused store answers its data blocks and 14 with 0x0000;
               command 51 then says why: 0x0061 memory full, 0x0062 no
               card, 0x0063 a block whose count did not match its bytes,
               0x0064 an encrypted image that could not be opened, 0x0066
               a block chain that does not cover the image or a block whose
               CRC field is not the CRC-32 of its bytes after its 32-byte
               header (checked at 14 and 8; nothing is stored).
  store_abandoned_ms=MS       one host stores at a time: another host's open,
                     blocks and 14 are refused (its command 51 says 0x0065
                     once) until the session ends or its host has been
                     silent this long (15000)
  product=TEXT       product number the security properties report (KX and
                     the programmer id in six digits); the programmer's RSA
                     key pair is made when a host first asks for its key
  timing_unparseable=0|1     the timing record of the last run (166) is cut
                     in half, so it does not parse
  timing_zero_frequency=0|1  ... claims a tick frequency of 0
  timing_blocks=N|-  ... claims N algorithm blocks, whatever blocks it holds
               The record holds one section per algorithm block of the
               last image run (the blocks after the header block; an image
               configured by size alone counts as one block), timed from
               the block sizes; before the first run it holds no blocks.
  screen_bytes=N|-   the screen (167) answers N bytes instead of its 195840
               (480 x 272, 12-bit colour): READY, the running image and
               its progress, then PASS or FAIL 0xCODE after a run
  boot_version=N bootstrap_version=N app_version=N
                     interface firmware versions (major*100+minor) that the
                     framework channel reports for its bootloader (query 1),
                     bootstrap (5) and application (2, 3, 4); 0: the one
                     derived from fw= (or framework=)
  bootloader=0|1     the programmer sits in its bootloader: the application
                     reads version 0 until an update brings a valid one
               Framework updates (channel 26) keep a flash of their own;
               an image names its version with "KFWV" and a big-endian
               number 0x100 bytes past its section's base. Reboots (161)
               verify the region checksum and the application's CRC
               record and start the bootloader while either is missing.
               Programmers below model 13 stage an image instead (0x05,
               0x07, 0x28, 0x1F, 0x20 on channel 2); 0x20 then answers
               FIRMWARE UPDATED SUCCESSFULLY and 0x1D the staged version.

Startup prints one line per programmer, then "ready":
  programmer <id> name=<name> model=<m> ip=<ip|-> serial=<pty path|->
  (with a USB face it goes on: usb=<vendor>:<product> usb_fw=<n>)

Control commands on standard input (each answers lines, then "ok" or
"error: <why>"):
  add SPEC                      add a programmer
  list                          describe every programmer
  identity ID KEY=VALUE,...     change identity words
  fault ID KEY=VALUE ...        script faults (accumulates):
      silent=0|1  ignore_discovery=0|1  nak=N  drop_acks=N  drop_replies=N
      truncate=N  truncate_to=BYTES  stray=N  stray_from=ADDR
      ack_delay_ms=MS  reply_delay_ms=MS      (N = the next N blocks/replies)
      loss_percent=P  loss_seed=N    lose P% of datagrams in and out, drawn
                                     from a generator seeded with N (1)
      usb_wrong_marker=N  usb_length_overrun=N
                                     damage the next N USB replies
      wf_erase_fail=N  wf_program_fail=N
                                     a Wayfinder probe refuses the next N
                                     sector erases / program requests
      fw_blank_check_fail=N  fw_crc_mismatch=N   the next N blank checks /
                                     CRC records and checksums at reboot fail
      fw_drop_reboot=N  fw_reboot_silence_ms=MS (30000)
                                     the next N reboots go unanswered; the
                                     programmer is silent for MS, then sits
                                     in its bootloader
      fw_power_loss_after_erase=N    the power goes right after the next N
                                     region sector erases are answered
      fw_erase_fail=N                the next N staging sector erases fail
  device ID KEY=VALUE,...       change images, card, execution plan, ...
  state ID                      print images, selection, run, last error,
                                bytes used (internal+external), store session
  clear ID                      remove all faults
  boards ID ADDR LEN            the LEN bytes (1..64) at ADDR as each image
                                start found the target memory, oldest first
                                ("board K HEX"; the last 4096 starts)
  counters ID                   print the counters
  reset-counters ID             zero the counters and the request log
  wait ID COUNTER N MS          wait until COUNTER >= N, at most MS
  usb-detach ID / usb-attach ID unplug / plug back a programmer's USB face
  quit                          stop

Example:
  kestrel-sim --programmer ip=127.0.0.2,name=Line1,model=13,fw=4.10 \
              --programmer 'ip=127.0.0.3,name=Old,model=1,images=Boot;App,card=0' \
              --serial name=Bench,link=/tmp/kestrel-bench
)";
}

}  // namespace kestrel::sim
