// SPDX-License-Identifier: MIT
#include "sdk/execution_operations.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>
#include <cstring>
#include <span>

#include "device/command_set.h"
#include "device/error_queue.h"
#include "device/interface_requests.h"
#include "platform/monotonic_clock.h"
#include "sdk/connection_table.h"
#include "sdk/error_texts.h"
#include "sdk/image_operations.h"
#include "sdk/result_strings.h"
#include "sdk/with_session.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {

namespace trace = support::trace;
namespace commands = device::commands;
using support::concat;

namespace {

// Pause in milliseconds that execution_status takes after the programmer stops reporting busy and
// before it returns 1.
constexpr std::uint32_t k_finished_settle_ms = 5;
// Longest version text firmware_version_internal returns: a 300-character reply is cut to its
// first 255 characters.
constexpr std::size_t k_max_version_text = 255;

// Current-generation programmers report their errors as a queue; nothing when it cannot be fetched.
std::optional<std::vector<std::int32_t>> read_fatal_error_queue(link::Link& link) {
    device::FatalErrorQueue queue = device::read_fatal_error_queue(link);
    // A failed fetch is kept apart from an empty queue. number_of_errors counts a failed fetch as
    // one error, and error_code records k_error_information_unavailable for it, while an empty
    // queue adds nothing.
    if (queue.blob_error != 0) return std::nullopt;
    return std::move(queue.codes);
}

// Starts image `number`, counted within `media`.
bool start_image_internal(Session& session, std::uint8_t media, std::int32_t number) {
    KESTREL_TRACE_ROUTINE(concat("Internal: start_image_execute_internal(kestrelHandle=", session.handle,
                                 " imageID=", number, ")"));
    bool result = false;
    try {
        // The image is selected first, and contact is checked after selecting, so the start
        // command is never sent over a link that failed during selection.
        select_within_media(session.link, media, number);
        if (!wasContactLost(session)) {
            result = commands::start_selected_image(session.link);
            // Set whether or not the start command reported success, as long as contact held. It
            // is what execution_status, last_error_code and last_error_address test before they
            // query the programmer.
            session.started = true;
        }
    } catch (...) {
        // An exception from selecting or starting yields false and leaves session.started as it
        // was.
        result = false;
    }
    KESTREL_TRACE(concat("Result = ", support::true_false(result)));
    return result;
}

// Records k_execution_failed on the handle whenever the start fails, whatever caused it, so the
// caller can read why a start returned false.
bool start_checked(Session& session, std::uint8_t media, std::int32_t number) {
    const bool started = start_image_internal(session, media, number);
    if (!started) setKestrelDllLayerErrorCode(session.handle, k_execution_failed);
    return started;
}

// The programmer's own last error (command 51), 0xEEEE when the handle cannot be selected.
std::uint16_t internal_last_error_code(std::int32_t handle) {
    KESTREL_TRACE_ROUTINE(concat("Internal: internal_get_last_error_code(kestrelHandle=", handle, ")"));
    // Starts at the unreadable marker so that a missing session or an exception both return
    // 0xEEEE. number_of_errors treats that as a nonzero code, so it still counts as an error
    // there.
    std::uint16_t code = k_unreadable_error_code;
    try {
        code = with_session(handle, k_unreadable_error_code,
                            [](Session& session) { return commands::last_error_code(session.link); });
    } catch (...) {
        code = k_unreadable_error_code;
    }
    KESTREL_TRACE(concat("Result = ", code));
    return code;
}

}  // namespace

bool start_image(std::int32_t handle, std::int32_t image_id) {
    // No session for the handle gives false. An unknown image_id also gives false, but only traces
    // it and sets no error code here.
    return with_session(handle, false, [&](Session& session) {
        const auto image = resolve_image(session, image_id);
        if (!image) {
            KESTREL_TRACE("Image number is invalid");
            return false;
        }
        // resolve_image gives the image's media, and number_within_media turns the image into its
        // position within that media, which is what selection expects.
        return start_checked(session, image->media, number_within_media(session.link, *image));
    });
}

bool start_image_legacy(std::int32_t handle, std::int32_t image_id) {
    return with_session(handle, false, [&](Session& session) {
        // Only the low byte counts: an image_id of 261 (0x105) is checked and started as image 5.
        const std::int32_t number = image_id & 0xFF;
        if (!image_number_is_valid_legacy(session, number)) {
            KESTREL_TRACE("Image number is invalid");
            return false;
        }
        // The media comes from selected_media() rather than from the image, so the number is
        // counted within whatever media that call returns.
        return start_checked(session, selected_media(), number);
    });
}

std::int32_t execution_status(std::int32_t handle) {
    KESTREL_TRACE_ROUTINE(concat("Internal: check_kestrel_execution_status_internal(kestrelHandle=", handle, ")"));
    // Returns 1 only when a started image has finished. It returns 0 both while busy and on
    // failure, and an error code tells those apart: k_start_required or k_contact_lost.
    const std::int32_t result = with_session(handle, 0, [&](Session& session) {
        if (!session.started) {
            setKestrelDllLayerErrorCode(handle, k_start_required);
            return 0;
        }
        const bool busy = commands::execution_busy(session.link);
        // Checked after the query because a busy answer read over a failed link means nothing.
        // Contact loss is reported as 0 with k_contact_lost.
        if (session.link.failed()) {
            setKestrelDllLayerErrorCode(handle, k_contact_lost);
            return 0;
        }
        if (busy) return 0;
        platform::sleep_milliseconds(k_finished_settle_ms);
        return 1;
    });
    KESTREL_TRACE(concat("Result = ", result));
    return result;
}

// The library's own last failure counts as one error in front of the programmer's.
// Handle 0 is nobody's: it is not resolved, and only the library's own error counts for it.
std::int32_t number_of_errors(std::int32_t handle) {
    const auto own = [handle] { return has_dll_error(handle) ? 1 : 0; };
    if (handle == 0) return own();
    return with_session(handle, own, [&](Session& session) {
        const std::int32_t counted = own();
        // When the handle's own error is already k_contact_lost, the lost link is that one error
        // (count 1). Otherwise the lost link is added: an own k_execution_failed plus the lost
        // link gives 2.
        if (session.link.failed()) return getKestrelDllLayerErrorCode(handle) == k_contact_lost ? 1 : counted + 1;
        if (is_current_generation_device(session.model_code)) {
            const auto queue = read_fatal_error_queue(session.link);
            // Own error plus queue length: an own error and three queued codes give 4. A queue
            // that cannot be fetched counts as one error.
            return queue ? counted + static_cast<std::int32_t>(queue->size()) : counted + 1;
        }
        // Older programmers report one code at most, so the count grows by one when that code is
        // nonzero.
        return internal_last_error_code(handle) != 0 ? counted + 1 : counted;
    });
}

std::int32_t error_code(std::int32_t handle, std::int32_t error_number) {
    const auto library_error = [] { return getKestrelDllLayerErrorCode(0); };
    if (handle == 0) return library_error();
    return with_session(handle, library_error, [&](Session& session) -> std::int32_t {
        // Errors are numbered from 1: the library's own error first, when there is one, then the
        // programmer's. Number 0 always gives 0.
        if (error_number == 0) return 0;
        if (error_number == 1 && has_dll_error(handle)) return getKestrelDllLayerErrorCode(handle);
        // With the link down, any number past the library's own error yields k_contact_lost.
        if (session.link.failed()) return k_contact_lost;
        const std::int32_t own = has_dll_error(handle) ? 1 : 0;
        // Older programmers keep a single code, so error_number is ignored and that code is
        // returned for every number.
        if (!is_current_generation_device(session.model_code)) return internal_last_error_code(handle);
        const auto queue = read_fatal_error_queue(session.link);
        if (!queue) {
            setKestrelDllLayerErrorCode(handle, k_error_information_unavailable);
            return k_error_information_unavailable;
        }
        KESTREL_TRACE(concat("error_flag_depth = ", queue->size()));
        // The programmer's errors start after the library's own. With an own error and queue {7,
        // 9}, number 3 gives k = 2 and returns 9. A number at or below own gives 0 or wraps to a
        // huge value, and either fails the range check.
        const auto k = static_cast<std::uint32_t>(error_number - own);
        if (k >= 1 && k <= queue->size()) return (*queue)[k - 1];
        // Overwrites the handle's error code even though the error-reading exports otherwise keep
        // it.
        setKestrelDllLayerErrorCode(handle, k_error_information_unavailable);
        return k_error_information_unavailable;
    });
}

std::uint16_t last_error_code(std::int32_t handle) {
    return with_session(handle, k_unreadable_error_code, [&](Session& session) -> std::uint16_t {
        if (!session.started) {
            setKestrelDllLayerErrorCode(handle, k_start_required);
            KESTREL_TRACE("Error - attempt to get error code before a START was issued");
            // Before any start this returns 6, not the 0xEEEE marker, and records
            // k_start_required.
            return 6;
        }
        return internal_last_error_code(handle);
    });
}

std::uint32_t last_error_address(std::int32_t handle) {
    return with_session(handle, k_unreadable_error_address, [&](Session& session) {
        if (!session.started) {
            setKestrelDllLayerErrorCode(handle, k_start_required);
            // Before any start the address is the unreadable marker, with k_start_required
            // recorded.
            return k_unreadable_error_address;
        }
        return commands::last_error_address(session.link);
    });
}

bool dynamic_program(std::int32_t handle, std::uint32_t address, std::uint16_t length, const std::uint8_t* data) {
    KESTREL_TRACE_ROUTINE(concat("Internal: start_dynamic_data_program_internal(kestrelHandle=", handle,
                                 " targetAddress=$", support::hex_digits(address, 8), " dataLength=", length,
                                 " buffer=", trace::byte_dump(data, length, true), ")"));
    return with_session(handle, false, [&](Session& session) {
        // The caller must supply length readable bytes at data. The exports return early when
        // length is 0 and otherwise require a non-null buffer.
        const bool result =
            commands::dynamic_program(session.link, address, std::span<const std::uint8_t>(data, length));
        // A block that no request can hold is refused before anything is sent,
        // so the link is fine and the failure is the operation's own.
        if (!result) setKestrelDllLayerErrorCode(handle, session.link.failed() ? k_contact_lost : k_execution_failed);
        return result;
    });
}

bool dynamic_read(std::int32_t handle, std::uint32_t address, std::uint16_t length, std::uint8_t* data) {
    return with_session(handle, false, [&](Session& session) {
        // Checked before anything is sent. A read that fails after sending sets no error code here
        // and only returns false.
        if (!commands::dynamic_read_fits(length)) {
            // Sent, it would only wait out its time-out and fail the link.
            setKestrelDllLayerErrorCode(handle, k_execution_failed);
            return false;
        }
        return commands::dynamic_read(session.link, address, std::span<std::uint8_t>(data, length),
                                      session.dynamic_status);
    });
}

// Failure is an empty string. A missing reply records k_contact_lost, while an exception clears
// the text without recording any code.
std::string firmware_version_internal(Session& session) {
    KESTREL_TRACE_ROUTINE(concat("Internal: get_firmware_version_internal(kestrelHandle=", session.handle, ")"));
    std::string version;
    try {
        const auto text = device::firmware_version(session.link);
        if (text) {
            version = *text;
        } else {
            setKestrelDllLayerErrorCode(session.handle, k_contact_lost);
        }
    } catch (...) {
        KESTREL_TRACE("Exception occurred in get_firmware_version_internal()!");
        version.clear();
    }
    // substr leaves a text shorter than the limit unchanged.
    return version.substr(0, k_max_version_text);
}

bool reset_programmer(std::int32_t handle, std::int32_t reset_delay_ms) {
    KESTREL_TRACE_ROUTINE(concat("Inernal: reset_kestrelarcion_internal(kestrelHandle=", handle,
                                 " reset_delay=", reset_delay_ms, ")"));
    return with_session(handle, false, [&](Session& session) {
        // Marks the link good first, so the reset is still sent after an earlier contact loss has
        // left the link failed.
        session.link.set_HS_ERROR(link::k_link_good);
        // Widened before max so a negative delay such as -5 becomes the minimum, and the cast to
        // uint32 never sees a negative value.
        const auto delay = std::max<std::int64_t>(reset_delay_ms, commands::k_minimum_reset_delay_ms);
        commands::reset_programmer(session.link, static_cast<std::uint32_t>(delay));
        // Success means the programmer answered a firmware version request after the reset.
        return !firmware_version_internal(session).empty();
    });
}

std::string firmware_version(std::int32_t handle) {
    // The internal routine is passed as the work itself. A handle without a session gives an empty
    // string.
    return with_session(handle, std::string(), firmware_version_internal);
}

bool set_active_security_code(std::int32_t handle, const char* code) {
    return with_session(handle, false, [&](Session& session) {
        // The code is eight bytes on the wire; a shorter text is padded with zeros
        // rather than read past its end.
        std::array<std::uint8_t, 8> bytes{};
        // code must not be null, because strnlen reads it directly. Only the first eight bytes of
        // a longer text are sent, and no terminator is needed once eight bytes are there.
        std::memcpy(bytes.data(), code, strnlen(code, bytes.size()));
        return commands::set_active_security_code(session.link, bytes);
    });
}

bool toggle_target_power(std::int32_t handle) {
    // Passes the command result straight through. A handle without a session gives false.
    return with_session(handle, false, [](Session& session) { return commands::toggle_target_power(session.link); });
}

}  // namespace kestrel::sdk
