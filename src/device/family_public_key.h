// SPDX-License-Identifier: MIT
#pragma once

// The public half of the RSA-2048 key every Kestrel programmer holds the
// private half of: image keys carry their symmetric key encrypted to it, so
// only a programmer of the family can open them. This key pair is this
// project's own, generated once; a deployment for other hardware supplies
// that hardware's key in the registry value the encryption bridge names.

namespace kestrel::device::encryption {

inline constexpr const char* k_family_public_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAq+VNdAAsIh9mxvQZ5ZBTzNMsV27O82sr9ZEBvJ0nsIjbuAFKKyyenMJGBWWvXF2vN2/4IxQe+RpiC0oCLv4xl+55BxNHBFgGsSQo7TJSl6tPbMF+F7br3Z0KdFNkp1NsXMH1PW1fzxHSqHUZYFEEoWmVIrQnDeMx/E22A/1pytqFC+yLcqYlJ+6fd2PQgQPJkKal5njjlJ96IxTNlrIWWOQMJ8F294d168F0nca+oG6h0gc7IBgvp5WhshkZJZ0GIrKxyZSSxJkXEYfgBD1N7LkOTiZgBQsW7wcsjiRrdxd2+Fc8uBiUPapZNPCR9MbG5dRJdDsbkKyel4LVSbjINwIDAQAB\n"
    "-----END PUBLIC KEY-----";

}  // namespace kestrel::device::encryption
