// SPDX-License-Identifier: MIT
// The JSON channel's view of the image store: the list of images, the
// memory sizes, one image's information and identifier, and erasing an
// image by its identifier.
#include <nlohmann/json.hpp>

#include "image_store.h"
#include "json_channel.h"
#include "wire.h"

namespace kestrel::sim {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint8_t k_erase_by_identifier = 134;
constexpr std::uint8_t k_image_list = 160;
constexpr std::uint8_t k_memory_information = 161;
constexpr std::uint8_t k_image_information = 162;
constexpr std::uint8_t k_image_identifier = 165;
constexpr std::string_view k_no_identifier = "NONE";

// Descriptions come from image bytes a host sent: anything that is not
// UTF-8 is replaced rather than refused.
BlobAnswer document_answer(const Json& document) {
    return BlobAnswer{document.dump(-1, ' ', false, Json::error_handler_t::replace), std::nullopt};
}

Json settings(std::string_view section, Json content) {
    Json document;
    document["kxsettings"][std::string(section)] = std::move(content);
    return document;
}

// A host may send a name with the C string's terminator still on it.
std::string_view without_terminators(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

Json media_list(const std::vector<StoredImage>& images) {
    Json list;
    list["num_images"] = images.size();
    for (std::size_t i = 0; i < images.size(); ++i) list["image_" + std::to_string(i + 1)] = images[i].unique_id;
    return list;
}

BlobAnswer image_list(DeviceModel& device) {
    device.settle_images();
    Json document;
    document["kxsettings"]["internal"] = media_list(device.internal_images);
    document["kxsettings"]["external"] = media_list(device.external_images);
    return document_answer(document);
}

BlobAnswer memory_information(const DeviceModel& device) {
    Json info;
    info["internal_memory_size"] = device.capacity_bytes(Media::internal) / 1024;
    info["external_memory_size"] = device.capacity_bytes(Media::external) / 1024;
    return document_answer(settings("memory_info", std::move(info)));
}

// An unknown name answers size 0 and an empty description.
BlobAnswer image_information(DeviceModel& device, std::string_view name) {
    device.settle_images();
    name = without_terminators(name);
    std::size_t number = device.find_image(Media::internal, name);
    if (number == 0) number = device.find_image(Media::external, name);
    const StoredImage* image = device.image(number);
    Json info;
    info["image_size"] = image ? image->size_bytes : 0;
    info["image_description"] = image ? image->description : std::string();
    return document_answer(settings("image_information_block", std::move(info)));
}

BlobAnswer image_identifier(DeviceModel& device, std::uint8_t number) {
    device.settle_images();
    const StoredImage* image = device.image(number);
    Json info;
    info["image_unique_id"] = image ? image->unique_id : std::string(k_no_identifier);
    return document_answer(settings("image_unique_id_from_ufkestrel", std::move(info)));
}

// Media byte, then the identifier; answered at once with a 32-bit result.
BlobAnswer erase_by_identifier(DeviceModel& device, std::string_view payload) {
    device.settle_images();
    const auto media_byte = static_cast<std::uint8_t>(payload[0]);
    std::size_t number = 0;
    if (media_byte == 1 || media_byte == 2)
        number = device.find_image(static_cast<Media>(media_byte), without_terminators(payload.substr(1)));
    const bool erased = device.erase_image(number);
    std::vector<std::uint8_t> words;
    wire::put16(words, erased ? 0 : k_not_erased_word);
    wire::put16(words, erased ? 0 : k_not_erased_word);
    return BlobAnswer{{}, std::move(words)};
}

}  // namespace

std::optional<BlobAnswer> answer_image_request(ProgrammerState& state, std::uint8_t code, std::string_view payload) {
    DeviceModel& device = state.device;
    switch (code) {
    case k_image_list: return image_list(device);
    case k_memory_information: return memory_information(device);
    case k_image_information: return image_information(device, payload);
    case k_image_identifier:
        if (payload.size() != 1) return std::nullopt;
        return image_identifier(device, static_cast<std::uint8_t>(payload[0]));
    case k_erase_by_identifier:
        if (payload.empty()) return std::nullopt;
        return erase_by_identifier(device, payload);
    default: return std::nullopt;
    }
}

}  // namespace kestrel::sim
