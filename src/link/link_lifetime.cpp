// SPDX-License-Identifier: MIT
#include "link/link_lifetime.h"

#include "link/port_state.h"

namespace kestrel::link {

// The transports are recorded in the shared port state before they are started.
void start_up_links(transport::Transports& transports, const std::string& companion_folder) {
    ports::detail::state().transports = &transports;
    transports.start_up(companion_folder);
}

void shut_down_links(transport::Transports& transports) { transports.shut_down(); }

}  // namespace kestrel::link
