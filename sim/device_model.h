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
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interface_firmware.h"
#include "json_model.h"

namespace kestrel::sim {

// An image on one of the programmer's media. Images a host stored carry
// their bytes; configured ones have only a description and a size, and read
// as erased memory. The identifier and the address are handed out the first
// time anything asks for them and stay while the image exists.
struct StoredImage {
    std::string description;
    std::uint32_t size_bytes = 4096;
    std::vector<std::uint8_t> bytes{};  // unscrambled, as the programmer keeps them
    std::string unique_id{};            // "img-" and 8 upper-case hex digits; empty: not yet given
    std::uint32_t address = 0;          // where the bytes live on the device; 0: not yet placed
};

enum class Media : std::uint8_t { internal = 1, external = 2 };

// Where each media's images are laid out, end to end in storing order.
inline constexpr std::uint32_t k_internal_image_base = 0x10000000;
inline constexpr std::uint32_t k_external_image_base = 0x40000000;

// Internal memory sizes behind command 11's two variants.
inline constexpr std::uint32_t k_large_internal_bytes = 7103u * 1024;
inline constexpr std::uint32_t k_small_internal_bytes = 3007u * 1024;

// Last error codes (command 51) of the image store.
inline constexpr std::uint16_t k_store_memory_full = 0x0061;  // the image does not fit the media
inline constexpr std::uint16_t k_store_no_card = 0x0062;      // external media asked for without a card
inline constexpr std::uint16_t k_store_bad_block = 0x0063;    // a data block whose count did not match its bytes
inline constexpr std::uint16_t k_store_bad_object = 0x0064;   // an encrypted image that could not be opened or read
inline constexpr std::uint16_t k_store_in_use = 0x0065;       // another host has the store open
inline constexpr std::uint16_t k_store_bad_crc = 0x0066;      // a block's CRC field does not match its data, or the chain is broken

// Undoes the scrambling of image files, one byte at a time in file order,
// carrying on across the data blocks of one store session.
struct Unscrambler {
    std::uint8_t previous = 0x44;
    std::uint8_t step = 0;
    std::uint8_t next(std::uint8_t scrambled);
};

// An image store opened by command 9 (adds an image) or 6 (replaces the
// media's content). Once refused, every block is refused and nothing of the
// session is stored; `error` is what command 51 then reports.
struct StoreSession {
    std::uint64_t host = 0;  // the host that opened it (ProgrammerState::requester)
    std::chrono::steady_clock::time_point last_heard{};  // that host's last store request
    bool replaces_media = false;
    Media media = Media::internal;
    std::uint32_t declared_bytes = 0;
    std::vector<std::uint8_t> bytes{};
    Unscrambler unscrambler{};
    bool refused = false;
    std::uint16_t error = 0;
};

// Scripted misbehaviour of the image store (see usage_text for the keys).
struct StoreFaults {
    std::uint16_t open_error = 0;                 // nonzero: every open reports it and is refused
    std::optional<std::uint16_t> finish_reply{};  // command 14 answers this; stored only when 0xFFFF
    std::optional<std::uint32_t> internal_capacity{};  // bytes; overrides the memory variant
    std::optional<std::uint32_t> external_capacity{};  // bytes; overrides the card size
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

// Scripted misbehaviour of the run's timing record (166) and the screen (167).
struct ResultFaults {
    bool timing_unparseable = false;                        // 166 answers a text that is not JSON
    bool timing_zero_frequency = false;                     // ... claims a tick frequency of 0
    std::optional<std::uint32_t> timing_claimed_blocks{};   // ... claims this many blocks, whatever sections follow
    std::optional<std::string> timing_reply{};              // ... exactly this text instead of the record
    std::optional<std::size_t> screen_bytes{};              // 167 answers this many bytes instead of the whole screen
};

// What the timing record and the screen need of the image a run executes.
// Taken when the run starts, so erasing the image meanwhile changes neither.
struct RunRecord {
    std::string description;
    std::vector<std::uint32_t> block_bytes{};  // the image's algorithm blocks, in chain order
    std::uint64_t start_tick = 0;
};

// The programmer's tick counter runs from power-on. Its value at the first
// run stands for an hour of uptime, so tick values already need more than 32
// bits, as they do on a programmer that has been on the line a while.
inline constexpr std::uint64_t k_tick_frequency_per_us = 150;
inline constexpr std::uint64_t k_ticks_at_first_run = 3600ull * 1000 * 1000 * k_tick_frequency_per_us;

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
    StoreFaults store_faults;
    ResultFaults result_faults;
    // One host stores at a time; a session its host has not touched for this
    // long counts as abandoned, and the next host's open takes its place.
    std::chrono::milliseconds store_abandoned_after{15000};

    // ---- run-time state ----
    std::uint8_t selected_image = 0;  // 0: none; external images follow the internal ones
    bool running = false;
    int busy_polls_seen = 0;
    std::chrono::steady_clock::time_point started{};
    std::uint16_t last_error_code = 0;
    std::uint32_t last_error_address = 0;
    RunRecord current_run;                  // the run in progress, or the last one started
    std::optional<RunRecord> finished_run;  // what the timing record describes; none before the first run ends
    std::uint64_t tick_clock = k_ticks_at_first_run;  // where the next run starts
    bool result_shown = false;              // the screen shows the last start's outcome instead of READY
    std::map<std::uint32_t, std::uint8_t> target_memory;  // bytes never written read as 0xFF
    // The target memory as each image start found it: one programmer plays
    // a line of boards, one per run, so a test can tell what each board got
    // (its serial number) although the next run overwrites it. The oldest
    // go first beyond k_boards_kept.
    static constexpr std::size_t k_boards_kept = 4096;
    std::deque<std::map<std::uint32_t, std::uint8_t>> boards;
    bool target_power = false;
    std::array<std::uint8_t, 8> security_code{};
    std::uint16_t feature_a = 0;
    std::uint16_t feature_b = 0;
    std::uint32_t link_tests = 0;
    std::optional<StoreSession> store_session;
    // What command 51 tells a host whose store request was refused because
    // another host held the store; cleared by that host's next open.
    std::map<std::uint64_t, std::uint16_t> store_refusals;
    std::uint32_t images_named = 0;  // identifiers handed out so far

    // Properties, objects and the blob exchange of the JSON channel.
    JsonChannelModel json;

    // The programmer's own firmware and what its updates have done to it.
    InterfaceFirmware firmware;

    std::size_t image_count() const { return internal_images.size() + external_images.size(); }
    // 1-based over both media, internal first; nullptr when there is no such image.
    const StoredImage* image(std::size_t number) const;
    std::vector<StoredImage>& images_on(Media media);
    const std::vector<StoredImage>& images_on(Media media) const;
    std::uint32_t used_internal_bytes() const;
    std::uint32_t used_external_bytes() const;
    std::uint32_t used_bytes(Media media) const;
    // What the media holds at most: the overrides, else command 11's variant
    // and the card's size (nothing without a card).
    std::uint32_t capacity_bytes(Media media) const;
    // Gives every image without an identifier or an address one.
    void settle_images();
    // Removes image `number` (as image() counts); false when there is none.
    bool erase_image(std::size_t number);
    // The number (as image() counts) of the image with this identifier on
    // `media`, ignoring case; 0 when there is none.
    std::size_t find_image(Media media, std::string_view unique_id) const;
    // A selection that no longer names an image is dropped.
    void drop_stale_selection();
    // What a restart forgets: the selection, a run in progress, the outcome on the screen.
    void restart();
};

inline constexpr std::uint8_t k_erased_byte = 0xFF;

// Whether a dynamic read's status word is followed by an error address.
bool dynamic_status_carries_address(std::uint16_t status);

}  // namespace kestrel::sim
