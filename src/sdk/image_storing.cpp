// SPDX-License-Identifier: MIT
// Storing image files on a programmer: the add of current and older
// programmers, the older programmers' update, and the memory accounting that
// decides whether an image fits.
#include "sdk/image_storing.h"

#include <cstdint>
#include <optional>
#include <string>

#include "device/command_set.h"
#include "device/image_store.h"
#include "device/image_transfer.h"
#include "device/interface_requests.h"
#include "device/json_channel.h"
#include "device/settings_document.h"
#include "platform/file_access.h"
#include "sdk/connection_table.h"
#include "sdk/error_texts.h"
#include "sdk/image_operations.h"
#include "sdk/key_features.h"
#include "sdk/library.h"
#include "sdk/with_session.h"
#include "support/text_format.h"
#include "support/trace_log.h"

namespace kestrel::sdk {

namespace commands = device::commands;
namespace image = device::image;
using support::concat;

namespace {

constexpr std::size_t k_longest_file_name = 255;

bool file_exists(const std::string& path) { return platform::file_stamp(path).has_value(); }

std::uint32_t kb_of(std::int64_t bytes) { return bytes <= 0 ? 0 : static_cast<std::uint32_t>(bytes >> 10); }

// "image_size" of the file's summary, in bytes.
std::optional<std::int64_t> image_size_from_file(const std::string& path) {
    KESTREL_TRACE_ROUTINE("Internal: CalculateImageSizeFromFile");
    const image::TextResult summary = image_files().summary(path);
    const auto size = summary.ok() ? image::summary_integer(summary.text, "image_size") : std::nullopt;
    if (!size) {
        KESTREL_TRACE("Error: Unable to determine image size.");
    } else {
        KESTREL_TRACE(concat("Image Size in KB = ", kb_of(*size)));
    }
    KESTREL_TRACE(concat("Result = ", support::upper_true_false(size.has_value())));
    return size;
}

bool doesImageSizeExceedMemory(std::uint8_t media, std::uint32_t available_kb, std::uint32_t size_kb) {
    KESTREL_TRACE_ROUTINE("Internal: doesImageSizeExceedMemory");
    const bool exceeds = available_kb < size_kb;
    if (exceeds) {
        KESTREL_TRACE(media == k_media_internal
                          ? "Error: Image size exceeds available internal memory on Kestrel."
                          : "Error: Image size exceeds available external memory on Kestrel.");
    }
    KESTREL_TRACE(concat("Result = ", support::upper_true_false(exceeds)));
    return exceeds;
}

// KB taken by the images on one media of a current-generation programmer; a
// size the programmer leaves out repeats the one before it.
std::optional<std::uint32_t> used_kb_from_documents(link::Link& link, std::uint8_t media) {
    const device::json::ImageList list = device::json::image_list(link);
    if (list.result != 0) return std::nullopt;
    std::uint32_t used = 0;
    std::uint32_t previous = 0;
    for (const std::string& name : media == k_media_internal ? list.internal : list.external) {
        if (const auto size = device::json::image_size(link, name)) previous = kb_of(static_cast<std::int64_t>(*size));
        used += previous;
    }
    return used;
}

commands::MemoryFigures current_generation_figures(link::Link& link, std::uint8_t media) {
    commands::MemoryFigures figures;
    const auto sizes = device::json::memory_sizes(link);
    const auto used = sizes ? used_kb_from_documents(link, media) : std::nullopt;
    if (!sizes || !used) return figures;
    const std::uint64_t total = media == k_media_internal ? sizes->internal_kb : sizes->external_kb;
    figures.total_kb = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
    figures.used_kb = *used;
    figures.available_kb = figures.total_kb > figures.used_kb ? figures.total_kb - figures.used_kb : 0;
    return figures;
}

enum class MemoryMode { add, update };

// Available KB (add) or total KB (update) of `media`.
std::uint32_t CalculateKestrelMemory(Session& session, std::uint8_t media, MemoryMode mode) {
    KESTREL_TRACE_ROUTINE(concat("Internal: CalculateKestrelMemory(kestrelHandle=", session.handle,
                                 " AddOrUpdate=", mode == MemoryMode::add ? "Add" : "Update", ")"));
    commands::MemoryFigures figures;
    if (is_current_generation_device(session.model_code)) {
        figures = current_generation_figures(session.link, media);
    } else if (const auto legacy = commands::legacy_memory_figures(session.link, media)) {
        figures = *legacy;
    }
    const char* where = media == k_media_internal ? "internal" : "external";
    KESTREL_TRACE(concat("Total ", where, " memory in KB on the Kestrel = ", figures.total_kb));
    KESTREL_TRACE(concat("Available ", where, " memory in KB on the Kestrel = ", figures.available_kb));
    const std::uint32_t result = mode == MemoryMode::add ? figures.available_kb : figures.total_kb;
    KESTREL_TRACE(concat("Result = ", result));
    return result;
}

// What is wrong with a plain image file that cannot be sent whole.
const char* damage_text(int code) {
    switch (code) {
        case image::k_damaged_data_line:
            return "Error: a data line of the image file holds a character that is no hexadecimal digit.";
        case image::k_malformed_blocks: return "Error: the block chain of the image file is not well-formed.";
        case image::k_damaged_description: return "Error: the image description holds control characters.";
        case image::k_damaged_metadata: return "Error: the metadata of the image file runs past its end.";
        default: return "Error: Unable to read the image file's summary.";
    }
}

// 0 when a plain image file can be sent whole, else the code that names
// what stands in the way: its data (-6: the image and so its size cannot be
// read) or its description and metadata (-8). Checked before anything on the
// programmer changes.
std::int32_t damage_of_plain_file(const std::string& path) {
    const image::TextResult summary = image_files().summary(path);
    if (!summary.ok()) {
        KESTREL_TRACE(damage_text(summary.code));
        const bool data = summary.code == image::k_damaged_data_line || summary.code == image::k_malformed_blocks;
        return data ? k_image_size_unknown : k_image_description_unknown;
    }
    if (!image_files().transfer_data(path)) {
        KESTREL_TRACE(damage_text(image::k_damaged_data_line));
        return k_image_size_unknown;
    }
    return k_no_error;
}

enum class Search { oldest_first, newest_first };

// The number within the media (1..count; the programmer numbers them from
// base + 1) of the first image met whose description is exactly
// `description`; 0 when there is none.
std::int32_t find_by_description(link::Link& link, std::int32_t base, std::int32_t count,
                                 const std::string& description, Search order) {
    for (std::int32_t i = 0; i < count && !link.failed(); ++i) {
        const std::int32_t k = order == Search::oldest_first ? i + 1 : count - i;
        const auto number = static_cast<std::uint8_t>(base + k);
        const std::string stored = commands::image_description(link, number, commands::k_select_time_out_ms);
        if (image::description_text(stored) == description) return k;
    }
    return 0;
}

// What one add needs to know about its file before the programmer is touched.
struct AddPlan {
    std::string path;
    std::string description;
    bool encrypted = false;
    std::uint16_t size_kb = 0;  // sent with the open on older programmers only
};

class ImageAdder {
public:
    ImageAdder(Session& session, std::uint8_t media, bool replace) : session_(session), media_(media), replace_(replace) {}

    std::int32_t run(const std::string& path) {
        AddPlan plan;
        if (!check_file(path, plan) || !check_card()) return 0;
        if (plan.encrypted && !check_encrypted_supported(plan)) return 0;
        if (!check_memory(plan) || !check_description(plan) || !make_room(plan)) return 0;
        return store(plan);
    }

private:
    // Records why the add stops; false (and so a result of 0) for the caller to return.
    bool fail(std::int32_t code) {
        setKestrelDllLayerErrorCode(session_.handle, code);
        return false;
    }

    bool check_file(const std::string& path, AddPlan& plan) {
        plan.path = path.substr(0, k_longest_file_name);
        if (!file_exists(plan.path)) return fail(k_image_file_not_found);
        plan.encrypted = image_files().is_encrypted_image(plan.path);
        if (plan.encrypted) return true;
        const std::int32_t damage = damage_of_plain_file(plan.path);
        return damage == k_no_error || fail(damage);
    }

    bool check_card() {
        if (media_ != k_media_external) return true;
        const auto card = device::card_information(session_.link);
        if (!card || !card->present) return fail(k_external_card_missing);
        return true;
    }

    bool check_memory(AddPlan& plan) {
        if (!is_legacy_device(session_.model_code)) return true;
        const auto size = image_size_from_file(plan.path);
        if (!size) return fail(k_image_size_unknown);
        plan.size_kb = static_cast<std::uint16_t>(std::min<std::uint32_t>(kb_of(*size), 0xFFFF));
        if (doesImageSizeExceedMemory(media_, CalculateKestrelMemory(session_, media_, MemoryMode::add), kb_of(*size)))
            return fail(k_out_of_storage);
        return true;
    }

    // The description comes from the image summary (the metadata document has none).
    bool check_description(AddPlan& plan) {
        const image::TextResult summary = image_files().summary(plan.path);
        if (summary.ok()) plan.description = image::summary_value(summary.text, "image_description").text;
        if (plan.description.empty()) return fail(k_image_description_unknown);
        return true;
    }

    // A stored image of the same description is refused, or erased first when the caller allows it.
    bool make_room(const AddPlan& plan) {
        link::Link& link = session_.link;
        const std::int32_t base = media_ == k_media_external ? commands::count_internal_images(link) : 0;
        const std::int32_t count = commands::count_images_on_media(link, media_);
        if (wasContactLost(session_)) return false;
        const std::int32_t found = find_by_description(link, base, count, plan.description, Search::oldest_first);
        if (found == 0) return true;
        const std::int32_t duplicate = base + found;
        if (is_legacy_device(session_.model_code)) return fail(k_legacy_unsupported);
        if (!replace_) return fail(k_duplicate_image);
        if (!device::store::erase_image_by_number(link, static_cast<std::uint8_t>(duplicate))) return fail(k_erase_failed);
        removed_ = duplicate;
        return true;
    }

    // Why the store failed, in the words the caller needs: the link went
    // (-9), another host holds the store (-32), the replaced image is
    // already gone (-33), or the programmer refused the image (-13).
    bool store_failed(std::uint16_t programmer_error) {
        if (removed_ != 0)
            KESTREL_TRACE(concat("Error: image ", removed_,
                                 " of the same description was removed before the new image failed to store."));
        if (wasContactLost(session_)) return false;
        if (programmer_error == device::store::k_store_in_use) return fail(k_store_in_use);
        return fail(removed_ != 0 ? k_add_failed_after_removal : k_add_failed);
    }

    // Command 51 after a store step: 0 when the programmer reports no error.
    std::uint16_t store_error() { return commands::last_error_code(session_.link); }

    // Checked before anything changes on the programmer (a duplicate erased,
    // the store opened), so a refused image leaves it as it was.
    bool check_encrypted_supported(const AddPlan& plan) {
        if (is_legacy_device(session_.model_code)) {
            KESTREL_TRACE("Legacy Kestrel does not support this function");
            return fail(k_legacy_unsupported);
        }
        const auto identity = image_files().key_file_identity(plan.path);
        if (!identity || !programmer_holds_key(identity->unique_id)) return fail(k_image_key_missing);
        return true;
    }

    bool programmer_holds_key(const std::string& unique_id) {
        const device::json::CommandResult listed = device::json::list_objects(session_.link, "");
        if (listed.result != device::json::k_command_ok || unique_id.empty()) return false;
        const auto reply = device::SettingsDocument::parse(listed.reply);
        if (!reply) return false;
        const std::int32_t items = reply->get_integer("json_response", "number_of_items", 0);
        for (std::int32_t k = 1; k <= items; ++k)
            if (reply->get_text("json_response", concat(k, "_uniqueid"), "") == unique_id) return true;
        return false;
    }

    // A plain image goes as its data; an encrypted one as an object, which
    // the programmer opens with the key it holds.
    bool send_image(const AddPlan& plan, std::span<const std::uint8_t> data) {
        if (!plan.encrypted)
            return device::transfer::send_image_data(session_.link, data, library().transfer_progress);
        return add_object_from_file(session_, plan.path).result == device::json::k_command_ok;
    }

    std::int32_t store(const AddPlan& plan) {
        link::Link& link = session_.link;
        // Read the data before the store is opened, so a damaged file leaves the programmer as it was.
        std::span<const std::uint8_t> data;
        if (!plan.encrypted) {
            const auto read = image_files().transfer_data(plan.path);
            if (!read) return fail(k_image_size_unknown);
            data = *read;
        }
        device::busy_bracket_begin(link);
        device::store::open_for_add(link, media_, is_legacy_device(session_.model_code) ? plan.size_kb : 0);
        if (const std::uint16_t error = store_error(); error != 0) return store_failed(error);
        device::transfer_indicator(link);
        if (!send_image(plan, data)) return store_failed(store_error());
        if (const std::uint16_t error = store_error(); error != 0) return store_failed(error);
        if (device::store::finish_store(link) != device::store::k_accepted) return store_failed(store_error());
        const std::int32_t counted = commands::count_images_on_media(link, media_);
        if (wasContactLost(session_)) return 0;
        const std::int32_t stored = own_number(counted, plan.description);
        if (wasContactLost(session_)) return 0;
        device::busy_bracket_end(link);
        return stored;
    }

    // The new image is the last one, unless another host stored one in the
    // moment between the finish and the count: then it is the last one that
    // carries this add's description.
    std::int32_t own_number(std::int32_t counted, const std::string& description) {
        link::Link& link = session_.link;
        const std::int32_t base = media_ == k_media_external ? commands::count_internal_images(link) : 0;
        const std::int32_t found = find_by_description(link, base, counted, description, Search::newest_first);
        return found != 0 ? found : counted;
    }

    Session& session_;
    std::uint8_t media_;
    bool replace_;
    std::int32_t removed_ = 0;  // the image of the same description erased for this add
};

std::int32_t add_kestrel_image_internal(std::int32_t handle, std::uint8_t media, bool replace, const std::string& path) {
    KESTREL_TRACE_ROUTINE(concat("Internal: add_kestrel_image_internal(kestrelhandle=", handle,
                                 " selected_media_type=", media,
                                 " replace_image_of_same_description=", support::upper_true_false(replace),
                                 " aFile=", path, ")"));
    std::int32_t result = 0;
    try {
        selected_media() = media;
        result =
            with_session(handle, 0, [&](Session& session) { return ImageAdder(session, media, replace).run(path); });
    } catch (...) {
        KESTREL_TRACE("Exception occurred!");
        result = k_add_exception;
    }
    KESTREL_TRACE(concat("Result = ", result));
    return result;
}

// The older store sequence on `media`, once the file is known to fit.
bool update_media(Session& session, std::uint8_t media, const std::string& path) {
    if (!file_exists(path)) {
        KESTREL_TRACE(concat(path, " could not be found!"));
        return false;
    }
    // A file that cannot be sent whole must not empty the media first.
    if (!image_files().is_encrypted_image(path)) {
        if (const std::int32_t damage = damage_of_plain_file(path); damage != k_no_error) {
            setKestrelDllLayerErrorCode(session.handle, damage);
            return false;
        }
    }
    const auto size = image_size_from_file(path);
    if (!size) return false;
    if (doesImageSizeExceedMemory(media, CalculateKestrelMemory(session, media, MemoryMode::update), kb_of(*size)))
        return false;
    link::Link& link = session.link;
    device::busy_bracket_begin(link);
    const bool written = device::transfer::update_from_file(link, image_files(), path, media,
                                                            library().transfer_progress);
    device::busy_bracket_end(link);
    return written;
}

}  // namespace

std::int32_t add_image(std::int32_t handle, std::int32_t media, bool replace, const char* file) {
    if (!is_media_type(media)) {
        // Taking it would leave every later call on a media that does not exist.
        KESTREL_TRACE("Invalid selected media_type!");
        return 0;
    }
    const auto selected = static_cast<std::uint8_t>(media);
    std::int32_t number = add_kestrel_image_internal(handle, selected, replace, file);
    if (number > 0 && selected == k_media_external) {
        // The caller numbers across both media; the programmer does too.
        number = with_session(handle, 0, [&](Session& session) {
            const std::int32_t across = number + commands::count_internal_images(session.link);
            commands::select_image(session.link, static_cast<std::uint8_t>(across));
            return across;
        });
    }
    return number;
}

std::int32_t add_image_legacy(std::int32_t handle, const char* file) {
    return add_kestrel_image_internal(handle, selected_media(), false, file);
}

bool update_image(std::int32_t handle, const char* file) {
    return with_session(handle, false, [&](Session& session) { return update_media(session, selected_media(), file); });
}

}  // namespace kestrel::sdk
