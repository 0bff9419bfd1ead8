// SPDX-License-Identifier: MIT
// While it is identified, an interface names its firmware version as text
// and describes its framework sections in replies of its own making. No text
// may crash the readers; a section's number must be one the reply spelled
// out and its text must come from the reply; a version written as the
// interface would write it must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/identification_replies.h"

using namespace kestrel::link::identification;

namespace {

void check_section(std::span<const std::uint8_t> reply) {
    const auto information = parse_section_information(reply);
    if (!information) return;
    if (reply.size() < 4) std::abort();
    const std::string_view rest(reinterpret_cast<const char*>(reply.data()) + 4, reply.size() - 4);
    if (information->text.size() > rest.size() || rest.find(information->text) == std::string_view::npos) std::abort();
    if (information->number < 0) std::abort();
    if (information->number != 255 && rest.find(std::to_string(information->number)) == std::string_view::npos)
        std::abort();
}

void check_version_round_trip(std::uint8_t major, std::uint8_t minor) {
    const std::string text = std::to_string(major) + "." + (minor < 10 ? "0" : "") + std::to_string(minor);
    const InterfaceVersion version = parse_version_text(text);
    if (version.major != major || version.minor != minor) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const InterfaceVersion version = parse_version_text(text);
    if (text.find('.') == std::string_view::npos && (version.major != 19 || version.minor != 99)) std::abort();
    check_section(bytes);
    if (size >= 2) check_version_round_trip(data[0], data[1]);
    return 0;
}
