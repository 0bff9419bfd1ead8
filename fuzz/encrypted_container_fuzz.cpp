// SPDX-License-Identifier: MIT
// Encrypted containers and what a companion decrypts come from files anyone
// can write: no garbage document, base64 or envelope may crash the SDK, and
// an envelope is only ever opened whole, with its length inside the buffer
// and its CRC right. The companion here does not encrypt, so the input
// reaches the envelope itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/envelope.h"
#include "device/image_files.h"
#include "device/key_documents.h"
#include "support/checksums.h"

using namespace kestrel::device;

namespace {

encryption::EncryptionCompanion& transparent_companion() {
    static encryption::EncryptionCompanion companion = [] {
        encryption::EncryptionCompanion loaded;
        if (loaded.load({KESTREL_TRANSPARENT_COMPANION}) != encryption::k_loaded) std::abort();
        return loaded;
    }();
    return companion;
}

void check_envelope(std::span<const std::uint8_t> bytes) {
    const auto plaintext = encryption::unframe(bytes);
    if (!plaintext) return;
    if (plaintext->empty() || plaintext->size() + encryption::k_envelope_header_bytes > bytes.size()) std::abort();
    const std::uint32_t stored = static_cast<std::uint32_t>(bytes[28]) << 24 | bytes[29] << 16 | bytes[30] << 8 | bytes[31];
    if (kestrel::support::crc32(*plaintext) != stored) std::abort();
}

void check_container(std::string_view text) {
    const auto container = image::encrypted_image_container(text);
    if (!container) return;
    const encryption::KeyDocuments keys(transparent_companion(), "");
    const SettingsDocument key;
    const auto metadata = keys.open_container_metadata(key, *container);
    if (metadata &&
        container->get_text("binary_data", "metadata_1_crc", "") !=
            std::to_string(kestrel::support::crc32({reinterpret_cast<const std::uint8_t*>(metadata->data()), metadata->size()})))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_envelope({data, size});
    check_container({reinterpret_cast<const char*>(data), size});
    return 0;
}
