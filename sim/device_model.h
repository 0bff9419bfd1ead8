// SPDX-License-Identifier: MIT
#pragma once

// What a simulated programmer holds beyond its identity: stored images on
// internal memory and on an external card, the execution of an image, the
// target's memory for dynamic data, and the small switches of the command
// set. The configuration members are set by tests and the command line; the
// run-time members change as the programmer answers commands.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json_model.h"

namespace kestrel::sim {

struct StoredImage {
    std::string description;
    std::uint32_t size_bytes = 4096;
};

// How one run of an image goes: busy for `busy_polls` status polls and for
// at least `busy_time`, then finished with the error code and address.
struct ExecutionPlan {
    int busy_polls = 2;
    std::chrono::milliseconds busy_time{0};
    std::uint8_t busy_code = 0xFF;  // low byte of the status word while running (0xFF or 1)
    std::uint16_t error_code = 0;
    std::uint32_t error_address = 0;
};

struct DeviceModel {
    // ---- configuration ----
    std::vector<StoredImage> internal_images;
    std::vector<StoredImage> external_images;
    bool card_present = true;
    std::string card_label = "KESTREL CARD";
    std::uint32_t card_size_bytes = 64u << 20;
    std::uint32_t card_further = 0;  // the value after the size in the card information
    // Command 11: 1 = the large internal memory, 0 = the small one.
    std::uint8_t memory_variant = 1;
    ExecutionPlan plan;
    // The last error code after a start of an image that does not exist.
    std::uint16_t missing_image_error = 0x0014;
    // Status word of every dynamic read (0 = success) and the address that
    // follows it when the status calls for one.
    std::uint16_t dynamic_status = 0;
    std::uint32_t dynamic_error_address = 0;
    // Dynamic program requests answered without the acknowledgement byte.
    bool refuse_dynamic_program = false;
    bool feature_query_answer = true;  // command 153

    // ---- run-time state ----
    std::uint8_t selected_image = 0;  // 0: none; external images follow the internal ones
    bool running = false;
    int busy_polls_seen = 0;
    std::chrono::steady_clock::time_point started{};
    std::uint16_t last_error_code = 0;
    std::uint32_t last_error_address = 0;
    std::map<std::uint32_t, std::uint8_t> target_memory;  // bytes never written read as 0xFF
    bool target_power = false;
    std::array<std::uint8_t, 8> security_code{};
    std::uint16_t feature_a = 0;
    std::uint16_t feature_b = 0;
    std::uint32_t link_tests = 0;

    // Properties, objects and the blob exchange of the JSON channel.
    JsonChannelModel json;

    std::size_t image_count() const { return internal_images.size() + external_images.size(); }
    // 1-based over both media, internal first; nullptr when there is no such image.
    const StoredImage* image(std::size_t number) const;
    std::uint32_t used_internal_bytes() const;
    std::uint32_t used_external_bytes() const;
    // What a restart forgets: the selection, a run in progress.
    void restart();
};

inline constexpr std::uint8_t k_erased_byte = 0xFF;

// Whether a dynamic read's status word is followed by an error address.
bool dynamic_status_carries_address(std::uint16_t status);

}  // namespace kestrel::sim
