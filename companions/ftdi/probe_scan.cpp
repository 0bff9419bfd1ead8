// SPDX-License-Identifier: MIT
#include "probe_scan.h"

#include <ftdi.h>

#include <array>

namespace kestrel::companion::ftdi {

namespace {
constexpr int k_text_bytes = 64;
}  // namespace

void ContextDeleter::operator()(ftdi_context* context) const { ftdi_free(context); }

ProbeScan::ProbeScan(ftdi_context* context) {
    // Vendor and product 0 make libftdi look for every chip it knows.
    if (!context || ftdi_usb_find_all(context, &list_, 0, 0) < 0) return;
    for (ftdi_device_list* entry = list_; entry; entry = entry->next) {
        std::array<char, k_text_bytes> description{};
        std::array<char, k_text_bytes> serial{};
        // A probe whose strings cannot be read (no permission to open it) is
        // still listed: opening it by serial text fails later with a status.
        ftdi_usb_get_strings(context, entry->dev, nullptr, 0, description.data(), k_text_bytes, serial.data(),
                             k_text_bytes);
        description.back() = '\0';
        serial.back() = '\0';
        probes_.push_back({serial.data(), description.data(), entry->dev});
    }
}

ProbeScan::~ProbeScan() {
    if (list_) ftdi_list_free(&list_);
}

}  // namespace kestrel::companion::ftdi
