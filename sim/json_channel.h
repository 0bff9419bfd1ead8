// SPDX-License-Identifier: MIT
#pragma once

// Between the simulator's blob framing (blob_protocol.cpp) and what answers
// the requests it carries (property_store.cpp, json_commands.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator.h"

namespace kestrel::sim {

// How the programmer answers one blob request once it has the whole payload.
struct BlobAnswer {
    // A reply to be fetched by the host (the usual case) ...
    std::string prepared;
    // ... or, when set, words the host reads at once (a property set).
    std::optional<std::vector<std::uint8_t>> direct;
};

// Nothing for a code the JSON channel does not serve.
std::optional<BlobAnswer> answer_blob_request(ProgrammerState& state, std::uint8_t code, std::string_view payload);

// The property store's side: 146, 148, 149, 150.
std::optional<BlobAnswer> answer_property_request(ProgrammerState& state, std::uint8_t code,
                                                  std::string_view payload);
// Command 168: the fatal errors of the last run.
BlobAnswer answer_fatal_error_queue(const ProgrammerState& state);
// Command 166: the timing record of the last run (run_timing.h).
BlobAnswer answer_execution_timing(const ProgrammerState& state);
// Command 167: the programmer's screen as packed display memory (binary bytes).
BlobAnswer answer_screen(const ProgrammerState& state);
// The image store's requests: 134, 160, 161, 162, 165.
std::optional<BlobAnswer> answer_image_request(ProgrammerState& state, std::uint8_t code, std::string_view payload);
// The JSON commands of code 170.
BlobAnswer answer_json_command(ProgrammerState& state, std::string_view payload);

// The programmer's key pair and product number, made or derived on first
// use; the keys stay empty only when the encryption companion fails.
const SecurityModel& programmer_security(ProgrammerState& state);
// The values of the "securityproperties" category; nothing for other names.
std::optional<std::string> security_property(ProgrammerState& state, const PropertyKey& key);

// Helpers shared by both: a reply document {"kxsettings": {section: {...}}},
// and a lookup that ignores the case of names as the programmer does.
std::string lower_case(std::string_view text);

}  // namespace kestrel::sim
