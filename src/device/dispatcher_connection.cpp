// SPDX-License-Identifier: MIT
#include "device/dispatcher_connection.h"

#include "device/dispatcher.h"
#include "support/text_format.h"
#include "transport/ethernet_transport.h"

namespace kestrel::device {

namespace {

// Puts the exchange time-out back however the exchange ends. Kept on the
// stack rather than in the dispatcher's one saved copy, which a caller
// further up may be holding across this exchange.
class ExchangeTimeOutScope {
public:
    explicit ExchangeTimeOutScope(std::uint32_t time_out_ms) : previous_(dispatcher::exchange_time_out()) {
        dispatcher::set_exchange_time_out(time_out_ms);
    }
    ~ExchangeTimeOutScope() { dispatcher::set_exchange_time_out(previous_); }
    ExchangeTimeOutScope(const ExchangeTimeOutScope&) = delete;
    ExchangeTimeOutScope& operator=(const ExchangeTimeOutScope&) = delete;

private:
    std::uint32_t previous_;
};

}  // namespace

bool DispatcherConnection::exchange(std::span<const std::uint8_t> request, std::uint8_t channel,
                                    std::uint32_t time_out_ms) {
    ExchangeTimeOutScope scope(time_out_ms);
    return dispatcher::exchange(request, channel);
}

bool DispatcherConnection::over_ethernet() const {
    return dispatcher::comms_mode() == dispatcher::CommsMode::ethernet;
}

int DispatcherConnection::open_ethernet(std::string_view address) { return dispatcher::open_ethernet(address); }

int DispatcherConnection::open_usb(int index, int family) { return dispatcher::open_usb(index, family); }

int DispatcherConnection::open_serial(int com_port) { return dispatcher::open_serial(com_port); }

void DispatcherConnection::close() { dispatcher::close(); }

bool DispatcherConnection::query_presence(std::string_view address, std::uint32_t time_out_ms) {
    // An empty address asks the programmer the transport already targets.
    const std::string_view target = support::trimmed(address);
    if (!target.empty()) transport::ethernet::set_target_address(target);
    return transport::ethernet::query_server_presence(time_out_ms);
}

void install_dispatcher_connection() {
    // Leaked on purpose: the unload path closes connections after static destructors may have run.
    static auto* connection = new DispatcherConnection;
    link::install_device_connection(connection);
}

}  // namespace kestrel::device
