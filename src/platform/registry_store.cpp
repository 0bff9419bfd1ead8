// SPDX-License-Identifier: MIT
#include "platform/registry_store.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/file_access.h"

namespace kestrel::platform::registry {
namespace {

using Json = nlohmann::json;

// Any value other than current_user maps to the local-machine hive.
const char* hive_name(Hive hive) {
    return hive == Hive::current_user ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Each byte is cast to unsigned char first, because std::tolower is undefined for negative
        // char values.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Registry names are case-insensitive; the first member that matches wins.
Json* find_member(Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    // nlohmann::json keeps object members in sorted key order, so "first" means first in that
    // order.
    for (auto& [member, value] : object.items()) {
        if (same_text_ignoring_case(member, name)) return &value;
    }
    return nullptr;
}

Json parse_store(std::string_view text) {
    // Parse errors give a discarded value instead of throwing. That, or any text that is not a
    // JSON object (an empty file among them), becomes an empty store.
    Json store = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    return store.is_object() ? store : Json::object();
}

// A store that cannot be read is an empty one, as a missing file is.
std::string stored_text() {
    try {
        // A missing or unreadable file yields an empty text, which parse_store turns into an empty
        // store.
        return read_whole_file(store_path()).value_or(std::string());
    } catch (...) {
        return {};
    }
}

const Json* find_value(const Json& store, Hive hive, std::string_view key, std::string_view value_name) {
    Json& mutable_store = const_cast<Json&>(store);
    Json* hive_object = find_member(mutable_store, hive_name(hive));
    // The lookup goes hive, then key, then value; a miss at any level gives nullptr.
    Json* key_object = hive_object ? find_member(*hive_object, key) : nullptr;
    return key_object ? find_member(*key_object, value_name) : nullptr;
}

// The member `name` of `object` as an object, made one when missing. A member
// that matches but is no object (a hand-edited store) is replaced where it
// stands: one added beside it under another spelling would stay hidden behind
// it from every read, and the write would be lost.
Json& object_member(Json& object, std::string_view name) {
    Json* member = find_member(object, name);
    // A new member takes the exact spelling the caller passed.
    if (!member) return object[std::string(name)] = Json::object();
    if (!member->is_object()) *member = Json::object();
    return *member;
}

Json& key_object(Json& store, Hive hive, std::string_view key) {
    return object_member(object_member(store, hive_name(hive)), key);
}

// A reader in another process must never see half a store.
bool save_store(const std::string& text) {
    const std::filesystem::path path = store_path();
    std::error_code ignored;
    // Missing parent folders are created; that error is ignored, since a failed write reports it
    // anyway.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    return replace_file_atomically(path.string(), text) == ReplaceResult::replaced;
}

Json& value_slot(Json& key_entry, std::string_view value_name) {
    Json* existing = find_member(key_entry, value_name);
    // An existing spelling is kept: writing "Port" where "port" exists updates "port".
    return existing ? *existing : key_entry[std::string(value_name)];
}

template <typename Change>
std::optional<std::string> updated_store(std::string_view store_text, Hive hive, std::string_view key, Change change) {
    try {
        Json store = parse_store(store_text);
        change(key_object(store, hive, key));
        // The whole store is printed with two-space indents and a closing newline. Any exception
        // gives nullopt, and nothing is saved.
        return store.dump(2) + "\n";
    } catch (...) {
        return std::nullopt;
    }
}

bool save_if_updated(const std::optional<std::string>& text) {
    try {
        // A nullopt text means the change failed, so nothing is written and the result is false.
        return text && save_store(*text);
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string store_path() {
    // The order is KESTREL_REGISTRY, then XDG_CONFIG_HOME, then HOME plus "/.config", so
    // HOME=/home/u gives /home/u/.config/kexxon/registry.json.
    if (const char* explicit_path = std::getenv("KESTREL_REGISTRY"); explicit_path && *explicit_path) {
        return explicit_path;
    }
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = std::string(home) + "/.config";
    } else {
        // With neither variable set, the path is relative to the current working folder.
        config = ".config";
    }
    return config + "/kexxon/registry.json";
}

std::optional<std::string> read_string_in(std::string_view store_text, Hive hive, std::string_view key,
                                          std::string_view value_name) {
    try {
        Json store = parse_store(store_text);
        const Json* value = find_value(store, hive, key, value_name);
        // The type is checked: a number stored under the name reads as no string.
        if (value && value->is_string()) return value->get<std::string>();
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::int64_t> read_integer_in(std::string_view store_text, Hive hive, std::string_view key,
                                            std::string_view value_name) {
    try {
        Json store = parse_store(store_text);
        const Json* value = find_value(store, hive, key, value_name);
        // Only JSON integers count: 5.0 or "5" read as nothing.
        if (value && value->is_number_integer()) return value->get<std::int64_t>();
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> write_string_in(std::string_view store_text, Hive hive, std::string_view key,
                                           std::string_view value_name, std::string_view value) {
    // Only the named value changes; every other member of the store is carried over.
    return updated_store(store_text, hive, key, [&](Json& entry) { value_slot(entry, value_name) = std::string(value); });
}

std::optional<std::string> write_integer_in(std::string_view store_text, Hive hive, std::string_view key,
                                            std::string_view value_name, std::int64_t value) {
    return updated_store(store_text, hive, key, [&](Json& entry) { value_slot(entry, value_name) = value; });
}

std::optional<std::string> read_string(Hive hive, std::string_view key, std::string_view value_name) {
    return read_string_in(stored_text(), hive, key, value_name);
}

std::optional<std::int64_t> read_integer(Hive hive, std::string_view key, std::string_view value_name) {
    return read_integer_in(stored_text(), hive, key, value_name);
}

bool create_key(Hive hive, std::string_view key) {
    // The empty change still creates the hive and key objects when missing, and the store is
    // saved.
    return save_if_updated(updated_store(stored_text(), hive, key, [](Json&) {}));
}

bool write_string(Hive hive, std::string_view key, std::string_view value_name, std::string_view value) {
    // Reads the current file, changes its text in memory, and saves the whole store through the
    // atomic replace.
    return save_if_updated(write_string_in(stored_text(), hive, key, value_name, value));
}

bool write_integer(Hive hive, std::string_view key, std::string_view value_name, std::int64_t value) {
    return save_if_updated(write_integer_in(stored_text(), hive, key, value_name, value));
}

}  // namespace kestrel::platform::registry
