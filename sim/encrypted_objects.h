// SPDX-License-Identifier: MIT
#pragma once

// Encrypted containers a host delivers with add_object: an image key sent to
// this programmer, and an encrypted image uploaded while the image store is
// open. The programmer opens both as a real one would, so a host that framed
// or encrypted anything wrongly is refused here.

#include <optional>

#include "settings_json.h"
#include "simulator.h"

namespace kestrel::sim {

// add_object errorcodes for containers (0 is done).
inline constexpr int k_object_no_such_key = 6;    // the image's key was never delivered
inline constexpr int k_object_unopenable = 7;     // a key, tag, framing or CRC that does not hold
inline constexpr int k_object_no_store_open = 8;  // an encrypted image outside an image store
inline constexpr int k_object_not_an_image = 9;   // opened, but not an image file
inline constexpr int k_object_not_stored = 10;    // the image store refused the image's bytes

// The errorcode for an encrypted container the programmer acts on; nothing
// for any other document, which is kept as it is.
std::optional<int> add_encrypted_object(ProgrammerState& state, const Json& document);

}  // namespace kestrel::sim
