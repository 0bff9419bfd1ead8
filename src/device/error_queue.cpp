// SPDX-License-Identifier: MIT
#include "device/error_queue.h"

#include <algorithm>

#include "device/json_channel.h"
#include "device/settings_document.h"
#include "support/text_format.h"

namespace kestrel::device {
namespace {

constexpr const char* k_section = "SAP_FATAL_ERROR_QUEUE";
// A programmer keeps a short queue; a larger count in a reply is not believed.
constexpr std::int32_t k_max_entries = 4096;

}  // namespace

FatalErrorQueue read_fatal_error_queue(link::Link& link) {
    FatalErrorQueue queue;
    const blob::Received reply = json::fatal_error_queue_text(link);
    queue.blob_error = reply.result;
    if (reply.result != blob::k_ok) return queue;
    // A reply that does not parse reads as an empty queue, as its values' defaults say.
    const auto document = SettingsDocument::parse(reply.text);
    if (!document) return queue;
    const std::int32_t count =
        std::min(document->get_integer(k_section, "TOTAL_NUMBER_OF_FATAL_ERROR_FLAGS", 0), k_max_entries);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string name = support::concat("FATAL_ERROR_FLAG_", i);
        queue.codes.push_back(document->get_integer(k_section, name, 0));
        queue.descriptions.push_back(document->get_text(k_section, name + "_DESCRIPTION", ""));
    }
    return queue;
}

}  // namespace kestrel::device
