// SPDX-License-Identifier: MIT
// The fatal error queue a current-generation programmer keeps of its last
// run: here one entry for the run's error code when there was one.
#include <string>

#include <nlohmann/json.hpp>

#include "json_channel.h"

namespace kestrel::sim {

BlobAnswer answer_fatal_error_queue(const ProgrammerState& state) {
    const std::uint16_t code = state.device.last_error_code;
    nlohmann::ordered_json queue;
    queue["total_number_of_fatal_error_flags"] = code != 0 ? 1 : 0;
    if (code != 0) {
        const auto& descriptions = state.device.json.error_descriptions;
        const auto found = descriptions.find(code);
        queue["fatal_error_flag_0"] = code;
        queue["fatal_error_flag_0_description"] =
            found != descriptions.end() ? found->second : "Programmer error " + std::to_string(code);
    }
    nlohmann::ordered_json document;
    document["kxsettings"]["sap_fatal_error_queue"] = std::move(queue);
    return BlobAnswer{document.dump(), std::nullopt};
}

}  // namespace kestrel::sim
