// SPDX-License-Identifier: MIT
#include "sdk/transfer_observer.h"

#include "sdk/library.h"

namespace kestrel::sdk {

void set_transfer_progress_observer(device::TransferProgressObserver observer, void* context) {
    // The observer is held by the library object rather than a session, so one observer serves
    // every connection.
    library().transfer_progress.set_observer(observer, context);
}

}  // namespace kestrel::sdk
