// SPDX-License-Identifier: MIT
#pragma once

// The device-side sequences behind storing an image file on a programmer and
// comparing a stored image with a file. The exports choose the connection,
// check their arguments and turn what fails here into their error codes.

#include <cstdint>
#include <span>
#include <string>

#include "device/image_files.h"
#include "device/transfer_progress.h"
#include "link/link_protocol.h"

namespace kestrel::device::transfer {

// Each sequence reports the bytes it has moved to `progress`.

// Command 7 blocks of 1024 bytes (the rest in the last one); false at the
// first block the programmer does not accept.
bool send_image_data(link::Link& link, std::span<const std::uint8_t> bytes, const TransferProgress& progress);

// The older store sequence: 6 with the media and the image size, the data,
// 8, each followed by a last-error check. False for an encrypted container,
// a file without a summary, or anything the programmer refuses.
bool update_from_file(link::Link& link, image::ImageFiles& files, const std::string& path, std::uint8_t media,
                      const TransferProgress& progress);

// Compares the selected image (already selected with command 28) with the
// plain image file, skipping the byte at block offset 24 that the programmer
// may change. Current-generation programmers keep an image whole at its start
// address; older ones place each block by its target address.
bool compare_with_file(link::Link& link, image::ImageFiles& files, const std::string& path, std::uint8_t media,
                       bool current_generation, const TransferProgress& progress);

}  // namespace kestrel::device::transfer
