// SPDX-License-Identifier: MIT
// The USB driver test double, loaded by file name and driven the way the
// SDK's USB transport drives a driver, against an in-process simulator.
// Runs inside the test network namespace (tools/netns-run): one programmer
// also has a network face.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <tuple>

#include "usb_double_host.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;

// One request as a standard frame, and its payload from a 256-byte reply.
std::optional<Bytes> ask(void* device, Bytes payload) {
    // Any nonzero write status gives no reply. Otherwise at most 256 bytes are read, and
    // reply_payload can still yield nothing.
    if (UsbHost::write(device, standard_frame(payload)) != 0) return std::nullopt;
    const auto reply = UsbHost::read_reply(device, {256});
    return reply ? reply_payload(*reply) : std::nullopt;
}

std::string text_of(const std::optional<Bytes>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

Bytes echo_request(const std::string& text) {
    // Text "ab" gives {channel, 0x55, 'a', 'b'}: two header bytes, then the text.
    Bytes payload(2 + text.size());
    payload[0] = sim::k_channel_interface;
    payload[1] = 0x55;
    std::copy(text.begin(), text.end(), payload.begin() + 2);
    return payload;
}

void add_echo(sim::Simulator& simulator, int id) {
    // Answers channel and selector 0x55 with the request's bytes after the first one.
    simulator.set_handler(id, sim::k_channel_interface, 0x55, [](sim::ProgrammerState&, const sim::Request& request) {
        return sim::Reply::of(Bytes(request.bytes.begin() + 1, request.bytes.end()));
    });
}

// Longer than ctest lets the test run: only the driver can end such a read.
constexpr DWORD k_longer_than_the_test_ms = 3'600'000;

class UsbDouble : public ::testing::Test {
protected:
    UsbSimulator usb_;
    // Declared after usb_, so the reference binds to a simulator that is already constructed.
    sim::Simulator& sim_ = usb_.simulator;
};

TEST(UsbDoubleAlone, StartsWithoutDevicesWhenNoSimulatorIsThere) {
    TempDir folder;
    // Covers the variable unset, empty, and naming a socket that does not exist. Each must still
    // give init status 0 and attach nothing within 200 ms.
    for (const char* path : {static_cast<const char*>(nullptr), "", "/nonexistent/usb.sock"}) {
        SCOPED_TRACE(path ? path : "(unset)");
        if (path) ::setenv(KX_USB_SOCKET_VARIABLE, path, 1);
        else ::unsetenv(KX_USB_SOCKET_VARIABLE);
        UsbHost host({match(0, 0)});
        EXPECT_EQ(host.init_status(), 0u);
        EXPECT_FALSE(host.wait_attached(1, 200ms));
        host.stop();
    }
    ::unsetenv(KX_USB_SOCKET_VARIABLE);
}

TEST_F(UsbDouble, AttachesEveryDeviceThatMatchesATableEntry) {
    // add takes product, firmware release, interface number and name; the foreign programmer is
    // configured directly with vendor 0x1234, product 7, release 0x0300 and interface 1.
    usb_.add(1, 0x0100, 0, "Plain");
    usb_.add(0x80, 0x0200, 2, "Probe");
    sim::ProgrammerConfig foreign;
    foreign.usb = sim::UsbConfig{true, 0x1234, 7, 0x0300, 1};
    sim_.add_programmer(foreign);

    struct Case {
        std::vector<WDU_MATCH_TABLE> tables;
        std::set<std::uint16_t> products;
    };
    // Product 0 means any product of the vendor, vendor 0 means any device, and two entries attach
    // the union of their matches. Product 9 matches nothing, so wait_attached(0) returns at once.
    const Case cases[] = {
        {{match(0x4B58, 0)}, {1, 0x80}},
        {{match(0x4B58, 1)}, {1}},
        {{match(0, 0)}, {1, 0x80, 7}},
        {{match(0x4B58, 0x80), match(0x1234, 0)}, {0x80, 7}},
        {{match(0x4B58, 9)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "products expected: " << c.products.size());
        UsbHost host(c.tables);
        ASSERT_EQ(host.init_status(), 0u);
        ASSERT_TRUE(host.wait_attached(c.products.size()));
        host.stop();  // every callback has run once this returns
        std::set<std::uint16_t> products;
        std::set<std::uint32_t> low_bits;
        for (const AttachedDevice& device : host.attached()) {
            products.insert(device.descriptor.idProduct);
            // Only the low 32 bits of each handle are kept, and they must differ between devices.
            low_bits.insert(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(device.handle)));
            EXPECT_NE(device.thread, std::this_thread::get_id());
            // Picks the expected vendor, release and interface from the product, as configured
            // above.
            const auto [vendor, firmware, interface_number] =
                device.descriptor.idProduct == 1      ? std::tuple{0x4B58, 0x0100, 0}
                : device.descriptor.idProduct == 0x80 ? std::tuple{0x4B58, 0x0200, 2}
                                                      : std::tuple{0x1234, 0x0300, 1};
            EXPECT_EQ(device.descriptor.idVendor, vendor);
            EXPECT_EQ(device.descriptor.bcdDevice, firmware);
            EXPECT_EQ(device.interface_number, interface_number);
        }
        EXPECT_EQ(products, c.products);
        EXPECT_EQ(low_bits.size(), host.attached().size());
    }
}

// The SDK asks a device for its identity and network address inside the
// attach callback, on the double's thread.
TEST_F(UsbDouble, AttachCallbackCanExchangeFramesWithTheDevice) {
    sim::ProgrammerConfig networked;
    networked.ip = "127.0.0.2";
    networked.identity.name = "Line1";
    networked.usb = sim::UsbConfig{true, 0x4B58, 1, 0x0100, 0};
    sim_.add_programmer(networked);
    const int probe = usb_.add(2, 0x0100, 0, "Probe");
    sim::Identity identity = sim_.identity(probe);
    identity.usb_identification = "K&X,2,LW7,,,,";
    sim_.set_identity(probe, identity);

    std::mutex mutex;
    std::map<std::string, Bytes> addresses;  // by identity text
    // Each attach readies the device and asks 0x01 0x0B for its identity text, then 0x01 0x06 for
    // its address. The mutex guards the map, which is written on the double's thread and read here
    // after stop().
    UsbHost host({match(0x4B58, 0)}, [&](void* device) {
        const bool ready = UsbDoubleLibrary::get().set_interface(device, 0, 0) == 0 &&
                           UsbDoubleLibrary::get().reset_pipe(device, k_pipe_out) == 0 &&
                           UsbDoubleLibrary::get().reset_pipe(device, k_pipe_in) == 0;
        const std::string text = ready ? text_of(ask(device, {0x01, 0x0B})) : "<not ready>";
        const auto address = ask(device, {0x01, 0x06});
        std::lock_guard lock(mutex);
        // A missing address is stored as an empty vector.
        addresses[text] = address.value_or(Bytes{});
    });
    ASSERT_TRUE(host.wait_attached(2));
    host.stop();

    ASSERT_EQ(addresses.size(), 2u);
    // The probe has no network address and reports four zero bytes.
    EXPECT_EQ(addresses["K&X,2,LW7,,,,"], Bytes({0, 0, 0, 0}));
    // rfind with position 0 is a starts-with test; only the leading fields of the networked
    // programmer's identity are checked.
    const auto line = std::find_if(addresses.begin(), addresses.end(),
                                   [](const auto& entry) { return entry.first.rfind("K&X,13,Line1,", 0) == 0; });
    ASSERT_NE(line, addresses.end()) << addresses.begin()->first;
    EXPECT_EQ(line->second, Bytes({127, 0, 0, 2}));
}

TEST_F(UsbDouble, DetachEndsAWaitingReadAndEveryLaterCall) {
    const int id = usb_.add(1);
    UsbHost host({match(0x4B58, 1)});
    ASSERT_TRUE(host.wait_attached(1));
    void* device = host.device(1);

    std::atomic<DWORD> read_status{0};
    std::thread reader([&] {
        Bytes bytes;
        // With an hour-long limit, only the driver can end this read early, here because the
        // device is detached.
        read_status = UsbHost::read(device, bytes, 256, k_longer_than_the_test_ms);
    });
    sim_.usb_detach(id);
    reader.join();
    EXPECT_EQ(read_status.load(), WDU_STATUS_DEVICE_GONE);
    ASSERT_TRUE(host.wait_detached(1));
    EXPECT_EQ(host.detached().front(), device);

    const auto& lib = UsbDoubleLibrary::get();
    Bytes bytes;
    EXPECT_EQ(UsbHost::write(device, standard_frame(Bytes{0x01, 0x0B})), WDU_STATUS_DEVICE_GONE);
    // Even a read with no time to wait reports DEVICE_GONE rather than a time-out.
    EXPECT_EQ(UsbHost::read(device, bytes, 256, 0), WDU_STATUS_DEVICE_GONE);
    EXPECT_EQ(lib.set_interface(device, 0, 0), WDU_STATUS_DEVICE_GONE);
    EXPECT_EQ(lib.reset_pipe(device, k_pipe_in), WDU_STATUS_DEVICE_GONE);
}

TEST_F(UsbDouble, DeviceAttachedAgainGetsANewHandleThatWorks) {
    const int id = usb_.add(1);
    add_echo(sim_, id);
    UsbHost host({match(0x4B58, 1)});
    ASSERT_TRUE(host.wait_attached(1));
    void* first = host.device(1);

    sim_.usb_detach(id);
    ASSERT_TRUE(host.wait_detached(1));
    sim_.usb_attach(id);
    // The count includes the first attach, so 2 means the device came back.
    ASSERT_TRUE(host.wait_attached(2));
    void* second = host.device(1);

    EXPECT_NE(second, first);
    EXPECT_EQ(text_of(ask(second, echo_request("again"))), "again");
    // The old handle keeps reporting DEVICE_GONE; it is not mistaken for the new one.
    EXPECT_EQ(UsbHost::write(first, standard_frame(echo_request("old"))), WDU_STATUS_DEVICE_GONE);
}

TEST_F(UsbDouble, UninitWaitsForTheRunningCallbackAndDropsTheQueuedOnes) {
    // Four devices match, but the first callback blocks in its read. After stop() only that
    // callback has run, with one status, and the three queued attaches are dropped.
    for (std::uint16_t product = 1; product <= 4; ++product) usb_.add(product);
    std::mutex mutex;
    std::condition_variable entered_changed;
    int entered = 0;
    std::vector<DWORD> statuses;
    UsbHost host({match(0x4B58, 0)}, [&](void* device) {
        {
            std::lock_guard lock(mutex);
            ++entered;
        }
        entered_changed.notify_all();
        Bytes bytes;  // nothing was asked, so only the driver's end stops this read
        const DWORD status = UsbHost::read(device, bytes, 256, k_longer_than_the_test_ms);
        std::lock_guard lock(mutex);
        statuses.push_back(status);
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(entered_changed.wait_for(lock, 10s, [&] { return entered > 0; }));
    }
    host.stop();

    std::lock_guard lock(mutex);
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(statuses, std::vector<DWORD>{WDU_STATUS_DEVICE_GONE});
    EXPECT_EQ(host.attached().size(), 1u);  // the one that was running finished
}

TEST_F(UsbDouble, UninitFromInsideACallbackIsIgnored) {
    add_echo(sim_, usb_.add(1));
    std::optional<Bytes> reply;
    std::atomic<UsbHost*> self{nullptr};
    UsbHost host({match(0x4B58, 1)}, [&](void* device) {
        while (!self.load()) std::this_thread::yield();  // the callback may beat the constructor's return
        // Uninit of its own driver from inside a callback returns without stopping it, so the ask
        // below still gets its echo.
        UsbDoubleLibrary::get().uninit(self.load()->driver());
        reply = ask(device, echo_request("still here"));
    });
    self = &host;
    ASSERT_TRUE(host.wait_attached(1));
    EXPECT_EQ(text_of(reply), "still here");
}

// Two SDK processes, each with its own driver, on one simulator: every
// reply goes back to the driver that asked.
TEST_F(UsbDouble, TwoDriversEachGetTheirOwnReplies) {
    const int id = usb_.add(1);
    add_echo(sim_, id);
    UsbHost first({match(0x4B58, 1)});
    UsbHost second({match(0x4B58, 1)});
    ASSERT_TRUE(first.wait_attached(1));
    ASSERT_TRUE(second.wait_attached(1));

    ASSERT_EQ(UsbHost::write(first.device(1), standard_frame(echo_request("first"))), 0u);
    ASSERT_EQ(UsbHost::write(second.device(1), standard_frame(echo_request("second"))), 0u);
    // Replies are read in the reverse order of the writes, so each driver must get its own reply
    // rather than the next one in a shared queue.
    const auto second_reply = UsbHost::read_reply(second.device(1), {256});
    const auto first_reply = UsbHost::read_reply(first.device(1), {256});
    ASSERT_TRUE(first_reply && second_reply);
    EXPECT_EQ(text_of(reply_payload(*first_reply)), "first");
    EXPECT_EQ(text_of(reply_payload(*second_reply)), "second");

    sim_.usb_detach(id);
    // A detach of the shared device reaches both drivers.
    EXPECT_TRUE(first.wait_detached(1));
    EXPECT_TRUE(second.wait_detached(1));
}

TEST_F(UsbDouble, RefusesWhatNoDeviceCouldTake) {
    // A device on interface 3: only interface 3 can be selected, and 0x83 is not one of its pipes.
    usb_.add(1, 0x0100, 3);
    UsbHost host({match(0x4B58, 1)});
    ASSERT_TRUE(host.wait_attached(1));
    void* device = host.device(1);
    const auto& lib = UsbDoubleLibrary::get();
    int not_a_device = 0;
    Bytes buffer(256);
    DWORD done = 7;

    EXPECT_EQ(lib.set_interface(device, 3, 0), 0u);
    EXPECT_EQ(lib.set_interface(device, 0, 0), WDU_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib.reset_pipe(device, 0x83), WDU_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib.transfer_bulk(&not_a_device, k_pipe_in, 1, 0, buffer.data(), 256, &done, 10),
              WDU_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(done, 0u);
    // A read flag on the out pipe and a write flag on the in pipe are both refused. A zero limit
    // on an idle in pipe times out instead.
    EXPECT_EQ(lib.transfer_bulk(device, k_pipe_out, 1, 0, buffer.data(), 256, &done, 10),
              WDU_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib.transfer_bulk(device, k_pipe_in, 0, 0, buffer.data(), 256, &done, 10),
              WDU_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib.transfer_bulk(device, k_pipe_in, 1, 0, buffer.data(), 256, &done, 0),
              WDU_STATUS_TIMEOUT_EXPIRED);
    lib.uninit(&not_a_device);  // not a driver it started: ignored
}

TEST(UsbDoubleExports, EveryStatusHasATextAndUncalledFunctionsSayNotImplemented) {
    const auto& lib = UsbDoubleLibrary::get();
    std::set<std::string> texts;
    for (DWORD status : {WDU_STATUS_SUCCESS, WDU_STATUS_TIMEOUT_EXPIRED, WDU_STATUS_NOT_IMPLEMENTED,
                         WDU_STATUS_INVALID_PARAMETER, WDU_STATUS_DEVICE_GONE, WDU_STATUS_TRANSFER_FAILED,
                         WDU_STATUS_NO_RESOURCES, WDU_STATUS_PIPE_STALLED, WDU_STATUS_OVERFLOW,
                         WDU_STATUS_ACCESS_DENIED}) {
        const char* text = lib.status_text(status);
        ASSERT_NE(text, nullptr);
        texts.insert(text);
    }
    // The ten statuses must give ten distinct texts, and an unknown one a non-empty text.
    EXPECT_EQ(texts.size(), 10u);
    ASSERT_NE(lib.status_text(0xDEADBEEF), nullptr);
    EXPECT_STRNE(lib.status_text(0xDEADBEEF), "");

    for (const char* name : {"WD_DriverName", "EventRegister", "WDU_GetDeviceInfo", "WDU_Wakeup", "FreeDllPtr",
                             "OsEventSignal", "WDU_StreamOpen", "WDU_StreamGetStatus"}) {
        SCOPED_TRACE(name);
        // Each listed export is called with no arguments and must answer NOT_IMPLEMENTED.
        const auto function = reinterpret_cast<DWORD (*)()>(lib.symbol(name));
        ASSERT_NE(function, nullptr);
        EXPECT_EQ(function(), WDU_STATUS_NOT_IMPLEMENTED);
    }
}

}  // namespace
}  // namespace kestrel::testing
