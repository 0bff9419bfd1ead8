// SPDX-License-Identifier: MIT
// The programmer's own key pair and product number, and the properties
// through which a host reads them. They are answered beside the property
// store rather than kept in it: the key pair is made only when first asked
// for, and a host must not be able to overwrite either.
#include <cstdio>

#include "json_channel.h"
#include "sealed_texts.h"

namespace kestrel::sim {

namespace {

constexpr std::string_view k_security_category = "securityproperties";
constexpr std::string_view k_public_key_name = "kestrelpublickey";
constexpr std::string_view k_product_number_name = "kestrelproductnumber";

std::string derived_product_number(int id) {
    char text[16];
    std::snprintf(text, sizeof text, "KX%06d", id);
    return text;
}

}  // namespace

const SecurityModel& programmer_security(ProgrammerState& state) {
    SecurityModel& security = state.device.json.security;
    if (security.product_number.empty()) security.product_number = derived_product_number(state.id);
    if (security.public_key.empty() || security.private_key.empty()) {
        if (auto pair = sealed::new_key_pair()) {
            security.public_key = std::move(pair->public_key);
            security.private_key = std::move(pair->private_key);
        }
    }
    return security;
}

std::optional<std::string> security_property(ProgrammerState& state, const PropertyKey& key) {
    if (key.category != k_security_category) return std::nullopt;
    if (key.name == k_public_key_name) return programmer_security(state).public_key;
    if (key.name == k_product_number_name) return programmer_security(state).product_number;
    return std::nullopt;
}

}  // namespace kestrel::sim
