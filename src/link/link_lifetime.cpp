// SPDX-License-Identifier: MIT
#include "link/link_lifetime.h"

#include "transport/transport_lifetime.h"

namespace kestrel::link {

void start_up_links(const std::string& companion_folder) { transport::start_up_transports(companion_folder); }

void shut_down_links() { transport::shut_down_transports(); }

}  // namespace kestrel::link
