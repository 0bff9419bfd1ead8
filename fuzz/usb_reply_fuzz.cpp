// SPDX-License-Identifier: MIT
// A USB device answers with whatever its firmware (or a fault) puts on the IN
// pipe. The transport's read must take a reply only when it came whole, copy
// no more than the reply announced and the caller's buffer holds, and never
// reach past what the pipe delivered: for standard frames (a 256-byte read,
// and for a long reply 1024 more in one transfer or four) and for meridian
// frames (one read of up to 16 KB).
//
// Input: byte 0 picks the device (bit 0: meridian firmware; bit 1: a product
// that wants long frames in 256-byte pieces; bits 2-3: the caller's buffer),
// the rest is what the IN pipe delivers, transfer by transfer as asked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "transport/usb_transport.h"

namespace usb = kestrel::transport::usb;

namespace {

struct FuzzDevice {
    std::uint16_t product;
    std::uint16_t firmware;
    const char* identity;
    WDU_ALTERNATE_SETTING alternate{};
    WDU_INTERFACE interface{};
    WDU_DEVICE info{};
};

FuzzDevice g_devices[] = {
    {1, 0x0100, "K&X,13,WHOLE,"},
    {9, 0x0100, "K&X,13,PIECES,"},
    {1, 2323, "K&X,13,MERIDIAN,"},
};

// What the IN pipe has left of the current input.
const std::uint8_t* g_in = nullptr;
std::size_t g_in_left = 0;
bool g_attaching = false;
std::vector<std::uint8_t> g_identity_reply;

WDU_EVENT_TABLE g_events{};
std::thread g_announcer;

DWORD fuzz_init(void** driver, WDU_MATCH_TABLE*, DWORD, WDU_EVENT_TABLE* events, const char*, DWORD) {
    g_events = *events;
    *driver = &g_events;
    g_announcer = std::thread([] {
        for (FuzzDevice& d : g_devices) {
            d.interface.pActiveAltSetting = &d.alternate;
            d.info.Descriptor.idProduct = d.product;
            d.info.Descriptor.bcdDevice = d.firmware;
            d.info.pActiveInterface[0] = &d.interface;
            g_identity_reply.assign(256, 0);
            g_identity_reply[0] = 0x99;
            g_identity_reply[1] = 0x66;
            const std::string text = d.identity;
            g_identity_reply[3] = static_cast<std::uint8_t>(text.size());
            std::copy(text.begin(), text.end(), g_identity_reply.begin() + 4);
            g_attaching = true;
            g_events.attach(&d, &d.info, g_events.user);
            g_attaching = false;
        }
    });
    return 0;
}

void fuzz_uninit(void*) {
    if (g_announcer.joinable()) g_announcer.join();
}

DWORD fuzz_set_interface(void*, DWORD, DWORD) { return 0; }
DWORD fuzz_reset_pipe(void*, DWORD) { return 0; }

DWORD fuzz_transfer(void*, DWORD, DWORD read, DWORD, void* buffer, DWORD size, DWORD* done, DWORD) {
    *done = 0;
    if (!read) {
        *done = size;
        return 0;
    }
    if (g_attaching) {
        const std::size_t n = std::min<std::size_t>(size, g_identity_reply.size());
        std::copy_n(g_identity_reply.begin(), n, static_cast<std::uint8_t*>(buffer));
        *done = static_cast<DWORD>(n);
        return 0;
    }
    if (g_in_left == 0) return WDU_STATUS_TIMEOUT_EXPIRED;
    const std::size_t n = std::min<std::size_t>(size, g_in_left);
    std::copy_n(g_in, n, static_cast<std::uint8_t*>(buffer));
    g_in += n;
    g_in_left -= n;
    *done = static_cast<DWORD>(n);
    return 0;
}

const char* fuzz_status_text(DWORD) { return "status"; }

usb::UsbTransport& transport() {
    static usb::UsbDriver driver;
    static usb::UsbTransport* instance = [] {
        driver.use_functions(
            {fuzz_init, fuzz_uninit, fuzz_set_interface, fuzz_reset_pipe, fuzz_transfer, fuzz_status_text});
        usb::Settings settings;
        settings.cross_process_lock = false;
        settings.first_settle_ms = 1;
        settings.settle_step_ms = 1;
        auto* t = new usb::UsbTransport(driver, settings);
        if (!t->open_usb_devices(false, {"WHOLE", "PIECES", "MERIDIAN"})) std::abort();
        // Every device has been announced; the driver stays started for the whole run.
        if (g_announcer.joinable()) g_announcer.join();
        return t;
    }();
    return *instance;
}

std::size_t big_endian(const std::uint8_t* bytes, int count) {
    std::size_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    usb::UsbTransport& usb = transport();
    const bool meridian = data[0] & 1;
    const char* name = meridian ? "MERIDIAN" : (data[0] & 2) ? "PIECES" : "WHOLE";
    if (!usb.select_device(name)) std::abort();
    static const std::size_t capacities[] = {8192, 1, 255, 16384};
    std::vector<std::uint8_t> into(capacities[(data[0] >> 2) & 3]);
    g_in = data + 1;
    g_in_left = size - 1;
    std::size_t length = 12345;
    const bool taken = usb.usb_read(into, length, 10);
    const std::uint8_t* stream = data + 1;
    const std::size_t delivered = size - 1 - g_in_left;
    if (!taken) {
        if (length != 0) std::abort();
        return 0;
    }
    if (length > into.size()) std::abort();
    const std::size_t header = meridian ? 32 : 4;
    const std::size_t announced = meridian ? big_endian(stream + 12, 4) : big_endian(stream + 2, 2);
    if (announced + header > delivered) std::abort();
    if (length != std::min(announced, into.size())) std::abort();
    if (!std::equal(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(length), stream + header)) std::abort();
    return 0;
}
