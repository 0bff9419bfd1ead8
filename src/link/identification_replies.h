// SPDX-License-Identifier: MIT
#pragma once

// The version texts and framework section replies an interface sends while
// it is identified, read without the link, so that whatever an interface
// answers can be tried on them alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::link::identification {

struct InterfaceVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
};

// "major.minor" of a firmware version reply; a text without a dot counts as
// the version old programmers leave out, one whose parts are not whole
// numbers as 0.0.
InterfaceVersion parse_version_text(std::string_view text);

struct SectionInformation {
    std::uint32_t version = 0;
    int number = 255;
    std::string text;
};

// A section information reply: a 32-bit version, then "<number> <text>" up to
// a zero byte. Nothing when the reply is too short for the version or its
// number is not one (the caller then asks for the version alone).
std::optional<SectionInformation> parse_section_information(std::span<const std::uint8_t> reply);

}  // namespace kestrel::link::identification
