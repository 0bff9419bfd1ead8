// SPDX-License-Identifier: MIT
#pragma once

// Right after a port is opened the library finds out which interface answers
// on it, which firmware it runs, whether it speaks the Meridian framework
// update protocol, and which firmware files would update it. Status texts go
// to the message sink of the link's carrier; nothing here reports to the
// caller directly, and an update that is due is reported, not run (the
// firmware layer runs it). What it finds describes the interface identified
// last; the port manager holds it (Identification below) for the library,
// and it is used under the API lock.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link/identification_replies.h"
#include "link/link_protocol.h"
#include "transport/device_information.h"

namespace kestrel::link::ports {
class PortManager;
}

namespace kestrel::link::identification {

inline constexpr std::uint8_t k_no_update_family = 3;
inline constexpr std::uint16_t k_revision_meridian_first = 0x0910;
inline constexpr std::uint16_t k_revision_meridian_last = 0x0939;

inline constexpr const char* k_could_not_contact =
    "Could not contact K&X Hardware Interface. Check Power and Connections.";
inline constexpr const char* k_still_in_bootloader =
    "Error - Debugger device still in bootloader mode. Power cycle device and try again.";

// Slot A main image, B, C, D kernel.
using FileSlots = std::array<std::string, 4>;

bool in_bootloader(Link& link);
std::uint8_t USB_WAYFINDEK_GET_UPGRADE_CRC8(Link& link);

// "major.minor" with the minor in two digits, as versions are shown.
std::string version_text(unsigned major, unsigned minor);

// The Kestrel file names a programmer of `model_code` uses; models 2 and 3
// (and other codes without files of their own) keep `held`.
FileSlots kestrel_file_names_for_model(std::int32_t model_code, const FileSlots& held);

// ---- firmware search ----
struct UpdateFile {
    std::string path;
    std::uint16_t version = 0;  // 0: no file
    bool found() const { return version != 0; }
};

// Of the directory entries matching `pattern` ("?" one decimal digit), the one
// whose extension is the largest number.
UpdateFile best_matching_file(const std::string& pattern);
// The rule that picks the update file from the slots: slots B and C on the
// Kestrel link (C preferred), slot A otherwise.
UpdateFile find_update_file(const FileSlots& slots, bool kestrel_link);

// What names the Meridian framework section files of a piece of hardware.
struct MeridianHardware {
    LinkKind kind = LinkKind::none;
    PortClass port_class = PortClass::none;
    bool reference_descriptor = false;  // a Wayfinder whose descriptor contains "REF"
    int wayfinder_subtype = 0;
    std::uint8_t subkind = k_subkind_kestrel;
    std::int32_t model_code = -1;  // of a Kestrel programmer
};

// The name template of the files of `section` ("?" one decimal digit); empty
// when the hardware has no files for that section.
std::string meridian_section_template(const MeridianHardware& hardware, int section);
// The newest file of `section` in the folder of `slot_a`.
UpdateFile find_meridian_section_file(const std::string& slot_a, const MeridianHardware& hardware, int section);

struct UpdateRequest {
    FileSlots slots;
    MeridianHardware hardware;  // names the Meridian framework section files
    std::uint16_t version_number = 0;  // 0 when the hardware counts as older than any file
    std::string current_version_text;
    std::uint8_t update_family = k_no_update_family;
    bool meridian_framework = false;
    UpdateFile file;  // the chosen file of the older update path; none on the Meridian path
};

// What identification found out about the interface identified last, the
// settings the host gave it, and the firmware search (firmware_search.cpp).
class Identification {
public:
    explicit Identification(ports::PortManager& ports);
    Identification(const Identification&) = delete;
    Identification& operator=(const Identification&) = delete;

    // The whole sequence after a port is opened: identify, then set the shift speed.
    void RESET_CABLE(Link& link);
    // Leaves HS_ERROR good when the hardware answered. True when it announced
    // the hardware to the connect path that asked for it (set_announce): the
    // firmware search is then due (see below), and the identification ends with
    // check_bootloader.
    bool identify(Link& link);

    bool hardware_type_supports_Meridian_framework(Link& link);
    void Check_firmware_version(Link& link, std::uint16_t address);
    void check_kestrel_version(Link& link);

    // Below 10000, else 0; 0 without asking while an update is forced.
    std::uint32_t meridian_framework_version(Link& link, int section);
    SectionInformation meridian_framework_section_information(Link& link, int section);

    // The name of the interface on the current link, ending in one blank.
    std::string interface_name(Link& link) const;

    std::uint8_t interface_major() const { return s_.major; }
    std::uint8_t interface_minor() const { return s_.minor; }
    std::uint16_t version_number() const { return s_.version_number; }  // as compared with an update file
    bool meridian_framework() const { return s_.meridian; }
    void set_force_update(bool force) { s_.force_update = force; }
    bool force_update() const { return s_.force_update; }
    // Set by the connect path so the firmware search runs.
    void set_announce(bool announce) { s_.announce = announce; }
    bool announce() const { return s_.announce; }
    void set_update_done(bool done) { s_.update_done = done; }
    bool update_done() const { return s_.update_done; }
    bool update_busy() const { return s_.update_busy; }
    std::uint8_t update_family() const { return s_.update_family; }
    // The model code of the Kestrel programmer identified last; -1 before any.
    std::int32_t model_code() const { return s_.model_code; }
    const FileSlots& firmware_slots() const { return s_.slots; }
    const FileSlots& kestrel_file_names() const { return s_.kestrel_names; }
    // The shift speed RESET_CABLE applies per subkind (Kestrel, Loopwatch, OpenSDA).
    void set_shift_speed_setting(std::uint8_t subkind, std::uint16_t speed);

    // Replaces the library's own folder as the second folder searched (empty: the library's folder).
    void set_firmware_folder_override(std::string_view folder) { s_.folder_override = std::string(folder); }

    // The firmware search after an announcing identify: the folders in the
    // order they are searched. The caller checks each with check_folder, runs
    // every update it reports and hands the outcome to finish_update, and stops
    // once update_done().
    std::array<std::string, 3> firmware_folders() const;
    // Fills the slots for the current hardware from `folder`; the update that is
    // due when a file there is newer (on the Meridian path, the section files
    // are the update's to compare). While the caller runs the update,
    // update_busy() holds; nothing is due while one runs.
    std::optional<UpdateRequest> check_folder(Link& link, const std::string& folder);
    // Ends the update check_folder reported, also when it threw.
    void finish_update(bool updated);
    // The end of an announcing identification, after the firmware search.
    void check_bootloader(Link& link);

private:
    struct State {
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        std::uint16_t version_number = 0;
        bool meridian = false;
        bool force_update = false;
        std::uint8_t update_family = k_no_update_family;
        bool update_done = false;
        bool announce = true;
        bool update_busy = false;
        std::int32_t model_code = -1;
        FileSlots slots;
        FileSlots kestrel_names;
        std::array<std::uint16_t, 3> shift_speeds{3, 3, 0};
        std::string folder_override;
    };

    void identify_wayfinder(Link& link);
    void identify_kestrel(Link& link);
    // firmware_search.cpp
    FileSlots template_names(Link& link) const;
    bool counts_as_older_than_any_file(Link& link) const;
    MeridianHardware hardware_of(Link& link) const;
    std::optional<UpdateRequest> update_due(Link& link);

    ports::PortManager& ports_;
    State s_;
};

// The identification of the port manager that opened `link` (CommandException when none did).
Identification& identification_of(Link& link);

// The programmer's device information reply (request 0x20), parsed; nothing when it did not answer.
std::optional<transport::DeviceInformation> query_device_information(Link& link);

}  // namespace kestrel::link::identification
