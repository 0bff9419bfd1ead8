// SPDX-License-Identifier: MIT
// The JSON channel's documents come from the programmer: error queues,
// property values and lists, command responses (listing and deleting objects), image lists, memory and
// image information. Whatever it answers, every request must come back with
// its own empty result or with values the reply really held, never with a
// crash, an unbounded list or a half-filled result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/error_queue.h"
#include "device/json_channel.h"
#include "device/settings_document.h"
#include "scripted_link.h"

using kestrel::fuzz::FuzzInput;
using kestrel::fuzz::ScriptedLink;
namespace device = kestrel::device;
namespace json = kestrel::device::json;
namespace blob = kestrel::device::blob;

namespace {

void check_error_queue(kestrel::link::Link& link) {
    const device::FatalErrorQueue queue = device::read_fatal_error_queue(link);
    if (queue.codes.size() != queue.descriptions.size() || queue.codes.size() > 4096) std::abort();
    if (queue.blob_error != blob::k_ok && !queue.codes.empty()) std::abort();
}

void check_image_list(kestrel::link::Link& link) {
    const json::ImageList list = json::image_list(link);
    if (list.result != blob::k_ok && (!list.internal.empty() || !list.external.empty())) std::abort();
    for (const auto* ids : {&list.internal, &list.external})
        for (const std::string& id : *ids)
            if (id == "NONE") std::abort();
}

// A command result is the check of its reply, or a failure with no reply at all.
void check_command(const json::CommandResult& result, std::string_view command) {
    if (result.reply.empty() && result.result != json::k_command_failed) std::abort();
    if (!result.reply.empty() && result.result != json::check_response(result.reply, command)) std::abort();
}

// A text taken from a reply is never longer than all the replies together.
void check_text(const std::string& text, std::size_t input_size) {
    if (text.size() > input_size) std::abort();
}

void run(std::uint8_t choice, kestrel::link::Link& link, std::size_t input_size) {
    switch (choice % 11) {
        case 0: check_error_queue(link); break;
        case 1: check_text(json::property_value(link, 1, "general", "name"), input_size); break;
        case 2: static_cast<void>(json::set_property_value(link, 1, "general", "name", "value")); break;
        case 3: check_text(json::property_list(link, 1, "general"), input_size); break;
        case 4: check_text(json::error_description(link, 1234), input_size); break;
        case 5: check_command(json::list_objects(link, "image"), "get_list_of_objects"); break;
        case 6: check_image_list(link); break;
        case 7: static_cast<void>(json::memory_sizes(link)); break;
        case 8: static_cast<void>(json::image_size(link, "IMAGE_1")); break;
        case 9: static_cast<void>(json::image_unique_id(link, 1)); break;
        case 10: check_command(json::delete_object(link, "KXI-0001"), "delete_object"); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint8_t choice = input.byte();
    // The check of a command response is also used on texts alone.
    static_cast<void>(json::check_response(
        std::string_view(reinterpret_cast<const char*>(input.rest().data()), input.rest().size()), "get_list_of_objects"));
    ScriptedLink scripted(input);
    run(choice, scripted.link, size);
    if (scripted.carrier->unanswered() > 1) std::abort();
    return 0;
}
