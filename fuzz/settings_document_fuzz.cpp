// SPDX-License-Identifier: MIT
// Settings documents arrive from programmers and from files anyone may edit.
// No text may crash the parser or a look-up along any path; a document that
// parses must serialise to a text that parses back to the same text, and a
// value written under a path must read back from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "device/settings_document.h"

using kestrel::device::SettingsDocument;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(24);
    const std::string name = input.ConsumeRandomLengthString(24);
    const std::string value = input.ConsumeRandomLengthString(24);
    const std::string text = input.ConsumeRemainingBytesAsString();

    auto document = SettingsDocument::parse(text);
    if (!document) return 0;
    const std::string serialised = document->text();
    const auto again = SettingsDocument::parse(serialised);
    if (!again || again->text() != serialised) std::abort();

    static_cast<void>(document->get_integer(section, name, 7));
    static_cast<void>(document->get_text(section, name, "default"));
    const bool present = document->contains(section, name);
    if (!present && document->get_text(section, name, "default") != "default") std::abort();
    static_cast<void>(document->is_valid_typed());

    if (document->set_text(section, name, value)) {
        if (!document->contains(section, name) || document->get_text(section, name, "") != value) std::abort();
    }
    if (document->set_integer(section, name, 42) && document->get_integer(section, name, 0) != 42) std::abort();
    if (!SettingsDocument::parse(document->text())) std::abort();
    return 0;
}
