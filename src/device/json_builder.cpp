// SPDX-License-Identifier: MIT
#include "device/json_builder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::device {

namespace {

using Json = nlohmann::ordered_json;
// The ordered map is a vector of its members underneath.
using Members = std::vector<std::pair<const std::string, Json>>;

Members& members_of(Json& object) { return static_cast<Members&>(object.get_ref<Json::object_t&>()); }

// The members' own names, looked up in place: open addressing over indices,
// with no allocation per name, so that the check stays cheap and its memory
// small however large the object.
class NameTable {
public:
    explicit NameTable(std::size_t count) : slots_(std::bit_ceil(std::max<std::size_t>(2 * count, 8))) {}

    // The place of the first member named as the one at `place`; `place`
    // itself when the name is new (it is then recorded).
    std::size_t first_place(const Members& members, std::size_t place) {
        const std::string& name = members[place].first;
        const std::size_t hash = std::hash<std::string_view>{}(name);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.place == 0) {
                slot = {static_cast<std::uint32_t>(place + 1), tag};
                return place;
            }
            if (slot.tag == tag && members[slot.place - 1].first == name) return slot.place - 1;
        }
    }

private:
    struct Slot {
        std::uint32_t place = 0;  // 1-based; 0 is free
        std::uint32_t tag = 0;    // more bits of the hash, to skip most comparisons
    };
    std::vector<Slot> slots_;
};

// Names that come twice keep the first place and take the last value. Run
// once the object is complete, when its members no longer move; the object
// is rebuilt only when there is a repeat.
void merge_repeated_names(Json& object) {
    Members& members = members_of(object);
    if (members.size() < 2) return;
    NameTable names(members.size());
    std::size_t place = 0;
    while (place < members.size() && names.first_place(members, place) == place) ++place;
    if (place == members.size()) return;

    Members merged;
    merged.reserve(members.size());  // no reallocation: the table's places hold
    NameTable merged_names(members.size());
    for (auto& [name, value] : members) {
        merged.emplace_back(name, nullptr);
        const std::size_t first = merged_names.first_place(merged, merged.size() - 1);
        if (first != merged.size() - 1) merged.pop_back();
        merged[first].second = std::move(value);
    }
    members.swap(merged);
}

class Builder : public nlohmann::json_sax<Json> {
public:
    Json root;

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
    bool string(string_t& value) override { return add(Json(std::move(value))); }
    // JSON text has no binary values.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& name) override {
        levels_.back().name = std::move(name);
        return true;
    }
    bool end_object() override {
        merge_repeated_names(*levels_.back().node);
        return close();
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Level {
        Json* node;
        std::string name;  // objects: the name just read
    };

    // Puts `value` where the text has got to; the place it took.
    Json* place(Json value) {
        if (levels_.empty()) {
            root = std::move(value);
            return &root;
        }
        Level& level = levels_.back();
        if (level.node->is_array()) {
            level.node->push_back(std::move(value));
            return &level.node->back();
        }
        Members& members = members_of(*level.node);
        members.emplace_back(std::move(level.name), std::move(value));
        return &members.back().second;
    }

    bool add(Json value) {
        place(std::move(value));
        return true;
    }
    // The container stays where it was put until it is closed: nothing is
    // added to its parent meanwhile, so the pointer holds.
    bool open(Json container) {
        levels_.push_back(Level{place(std::move(container)), {}});
        return true;
    }
    bool close() {
        levels_.pop_back();
        return true;
    }

    std::vector<Level> levels_;
};

}  // namespace

std::optional<Json> parse_ordered_json(std::string_view text) {
    Builder builder;
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true)) return std::nullopt;
    return std::move(builder.root);
}

void append_new_member(Json& object, std::string name, Json value) {
    members_of(object).emplace_back(std::move(name), std::move(value));
}

}  // namespace kestrel::device
