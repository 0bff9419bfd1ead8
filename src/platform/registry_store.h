// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::platform::registry {

// The settings store that plays the Windows registry: a JSON file at
// $KESTREL_REGISTRY, else ${XDG_CONFIG_HOME:-$HOME/.config}/kexxon/registry.json.
// Its top level names the hives; each hive maps key paths (Windows spelling,
// backslashes, matched without regard to case) to objects of typed values.
// A missing file, key or value reads as absent, never as an error.

enum class Hive { current_user, local_machine };

std::string store_path();

std::optional<std::string> read_string(Hive hive, std::string_view key, std::string_view value_name);
std::optional<std::int64_t> read_integer(Hive hive, std::string_view key, std::string_view value_name);

// Creates the key when missing. False when the store cannot be written.
bool create_key(Hive hive, std::string_view key);
bool write_string(Hive hive, std::string_view key, std::string_view value_name, std::string_view value);
bool write_integer(Hive hive, std::string_view key, std::string_view value_name, std::int64_t value);

// The same reads and writes on the text of a store rather than its file (the
// file functions above are these around a read and an atomic replace). Text
// that is not a JSON object reads as an empty store; a write gives the new
// text, or nothing when the value cannot be stored.
std::optional<std::string> read_string_in(std::string_view store_text, Hive hive, std::string_view key,
                                          std::string_view value_name);
std::optional<std::int64_t> read_integer_in(std::string_view store_text, Hive hive, std::string_view key,
                                            std::string_view value_name);
std::optional<std::string> write_string_in(std::string_view store_text, Hive hive, std::string_view key,
                                           std::string_view value_name, std::string_view value);
std::optional<std::string> write_integer_in(std::string_view store_text, Hive hive, std::string_view key,
                                            std::string_view value_name, std::int64_t value);

}  // namespace kestrel::platform::registry
