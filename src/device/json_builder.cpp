// SPDX-License-Identifier: MIT
#include "device/json_builder.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrel::device {

namespace {

using Json = nlohmann::ordered_json;
// The ordered map is a vector of its members underneath.
using Members = std::vector<std::pair<const std::string, Json>>;

Members& members_of(Json& object) { return static_cast<Members&>(object.get_ref<Json::object_t&>()); }

// Names that come twice keep the first place and take the last value. Run
// once the object is complete, when its members no longer move, so that the
// names can be looked up in place; rebuilt only when there is a repeat.
void merge_repeated_names(Json& object) {
    Members& members = members_of(object);
    std::unordered_map<std::string_view, std::size_t> first_place;
    first_place.reserve(members.size());
    bool repeated = false;
    for (std::size_t i = 0; i < members.size() && !repeated; ++i)
        repeated = !first_place.try_emplace(members[i].first, i).second;
    if (!repeated) return;
    first_place.clear();
    Members merged;
    for (auto& [name, value] : members) {
        const auto [at, added] = first_place.try_emplace(name, merged.size());
        if (added) merged.emplace_back(name, std::move(value));
        else merged[at->second].second = std::move(value);
    }
    // The names in the map point into `members`, which goes only now.
    first_place.clear();
    members = Members();
    members.reserve(merged.size());
    for (auto& [name, value] : merged) members.emplace_back(name, std::move(value));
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
