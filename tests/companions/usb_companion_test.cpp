// SPDX-License-Identifier: MIT
// The USB driver companion through its C entry points, against devices that
// umockdev emulates: matching, the attach callback's view of a device, a
// bulk exchange inside the callback and outside it, hot-plug and removal,
// a refused device, and handles that are null, foreign or stale.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "emulated_usb.h"
#include "wdu.h"

namespace {

using kestrel::test::EmulatedDeviceSpec;
using kestrel::test::EmulatedUsb;
using Bytes = std::vector<std::uint8_t>;

// Vendor id shared by the emulated programmers; the only device plugged with another vendor uses
// 0x1234.
constexpr std::uint16_t k_vendor = 0x4B58;
// These are the attach callback's answers: a nonzero answer keeps the device. A zero answer lets
// it go, after which transfers on its handle are denied and no detach callback comes for it.
constexpr BOOL k_take = 1;
constexpr BOOL k_refuse = 0;
// Generous: a wait only ends early when the awaited event came, so a busy machine costs time, never a verdict.
constexpr auto k_patience = std::chrono::seconds(60);

// One attach as the callback saw it. It holds the handle, a copy of the device descriptor, the
// interface number of the first active interface's alternate setting, and the thread the callback
// ran on. The tests check that this thread is not the test's own.
struct Attached {
    void* device;
    WDU_DEVICE_DESCRIPTOR descriptor;
    std::uint8_t interface_number;
    std::thread::id thread;
};

// What the callbacks saw; the attach answer is the test's to choose.
class Events {
public:
    // Runs before on_attach takes the mutex, so it may call attached() or drive the device without
    // deadlocking; by default every device is kept.
    std::function<BOOL(void* device)> answer = [](void*) { return k_take; };

    // The third slot is left null and the last carries this, which the static callbacks cast back.
    // The Events object must therefore outlive the driver started with this table.
    WDU_EVENT_TABLE table() { return {&Events::on_attach, &Events::on_detach, nullptr, this}; }

    // Returns true as soon as at least count attaches are recorded, even if they came before the
    // call, and false only after k_patience; the predicate also absorbs spurious wake-ups.
    bool wait_for_attached(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, k_patience, [&] { return attached_.size() >= count; });
    }
    bool wait_for_detached(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, k_patience, [&] { return detached_.size() >= count; });
    }
    // Returns a copy taken under the lock, so the caller can iterate while callbacks keep
    // appending.
    std::vector<Attached> attached() {
        std::lock_guard lock(mutex_);
        return attached_;
    }
    std::vector<void*> detached() {
        std::lock_guard lock(mutex_);
        return detached_;
    }

private:
    // The answer is asked for before the record is appended and before locking. So during the very
    // first callback attached() is still empty, which is how RefusedDevice picks its device. An
    // answer that calls attached() also does not deadlock on the non-recursive mutex.
    static BOOL on_attach(void* device, WDU_DEVICE* info, void* user) {
        auto* self = static_cast<Events*>(user);
        const BOOL answer = self->answer(device);
        std::lock_guard lock(self->mutex_);
        // Reads only the first active interface, so a device reaching this callback is expected to
        // have at least one.
        self->attached_.push_back({device, info->Descriptor,
                                   info->pActiveInterface[0]->pActiveAltSetting->Descriptor.bInterfaceNumber,
                                   std::this_thread::get_id()});
        // Wakes both kinds of waiter; each re-checks its own count.
        self->changed_.notify_all();
        return answer;
    }
    static void on_detach(void* device, void* user) {
        auto* self = static_cast<Events*>(user);
        std::lock_guard lock(self->mutex_);
        self->detached_.push_back(device);
        self->changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Attached> attached_;
    std::vector<void*> detached_;
};

struct Exchange {
    DWORD write_status = ~0u;
    DWORD read_status = ~0u;
    DWORD read_done = 0;
    Bytes answer;
};

// One block out on 0x02 and the device's answer in on 0x81.
Exchange exchange(void* device, Bytes block) {
    // Writes one block and reads the answer; the written count is not kept. Against the emulated
    // device a write of {7, 8} is answered with {8, 7}.
    Exchange result;
    DWORD done = 0;
    // The third argument is 0 for this write and 1 for the read below; both calls give up after
    // 5000.
    result.write_status =
        WDU_TransferBulk(device, 0x02, 0, 0, block.data(), static_cast<DWORD>(block.size()), &done, 5000);
    Bytes buffer(256);
    result.read_status = WDU_TransferBulk(device, 0x81, 1, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                                          &result.read_done, 5000);
    // The answer is cut to read_done bytes, capped at the 256-byte buffer in case the reported
    // count exceeds it.
    result.answer.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(result.read_done, buffer.size()));
    return result;
}

class UsbCompanion : public testing::Test {
protected:
    void SetUp() override {
        // Without umockdev's preload no emulated device exists, so every test of this fixture is
        // skipped rather than failed.
        if (!EmulatedUsb::available()) GTEST_SKIP() << "needs umockdev's preload (run under umockdev-wrapper)";
        usb_ = std::make_unique<EmulatedUsb>();
    }
    void TearDown() override {
        // The driver is stopped before the emulated devices are destroyed. stop() also runs when
        // start() never did, which relies on WDU_Uninit ignoring a null handle (checked in
        // NullAndForeignHandles).
        stop();
        usb_.reset();
    }

    // Default entry: vendor k_vendor, product 1, other fields 0. Zero fields act as wildcards:
    // vendor_any_product, with product 0, attaches products 1 and 2.
    void start(WDU_MATCH_TABLE table = {k_vendor, 1, 0, 0, 0, 0, 0}) {
        table_ = table;
        // Both tables are members because WDU_Init receives their addresses.
        events_table_ = events_.table();
        ASSERT_EQ(WDU_Init(&driver_, &table_, 1, &events_table_, "", 1), WDU_STATUS_SUCCESS);
        ASSERT_NE(driver_, nullptr);
    }
    void stop() {
        WDU_Uninit(driver_);
        driver_ = nullptr;
    }

    std::unique_ptr<EmulatedUsb> usb_;
    Events events_;
    void* driver_ = nullptr;
    WDU_MATCH_TABLE table_{};
    WDU_EVENT_TABLE events_table_{};
};

// A label, one match-table entry, and the bcdDevice values expected to attach. Every set includes
// 0x0999, the device plugged after start.
struct MatchCase {
    const char* what;
    WDU_MATCH_TABLE table;
    std::set<std::uint16_t> attached_releases;
};

// Makes gtest print the case's label instead of its raw bytes.
void PrintTo(const MatchCase& match, std::ostream* out) { *out << match.what; }

class UsbCompanionMatching : public UsbCompanion, public testing::WithParamInterface<MatchCase> {};

// Present at start: two programmers, another product of the maker, another maker's device.
// Plugged later: one more programmer, whose attach shows the earlier arrivals are all handled.
TEST_P(UsbCompanionMatching, AttachesExactlyTheMatchingDevicesWithTheirDescriptors) {
    // Plug fields are the id later given to unplug and received, then the vendor, product and
    // bcdDevice; bcdDevice tells the devices apart in the checks below.
    usb_->plug({2, k_vendor, 1, 0x0123});
    usb_->plug({3, k_vendor, 2, 0x0456});
    usb_->plug({4, 0x1234, 1, 0x0789});
    usb_->plug({5, k_vendor, 1, 0x0200});
    start(GetParam().table);
    // Devices present at start are the expected set minus the late one, e.g. vendor_and_product
    // expects 3 releases, so 2 attaches are awaited before plugging 0x0999.
    const std::size_t present = GetParam().attached_releases.size() - 1;
    ASSERT_TRUE(events_.wait_for_attached(present));
    usb_->plug({6, k_vendor, 1, 0x0999});
    ASSERT_TRUE(events_.wait_for_attached(present + 1));
    stop();

    std::set<std::uint16_t> releases;
    std::set<std::uint32_t> names;
    for (const Attached& a : events_.attached()) {
        releases.insert(a.descriptor.bcdDevice);
        // Only the low 32 bits of each handle are kept; the check below requires them to differ
        // between devices.
        names.insert(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(a.device)));
        EXPECT_NE(a.thread, std::this_thread::get_id());
        EXPECT_EQ(a.interface_number, 0);
        // 0x0789 is the device plugged with the foreign vendor; 0x0456 is the maker's second
        // product.
        EXPECT_EQ(a.descriptor.idVendor, a.descriptor.bcdDevice == 0x0789 ? 0x1234 : k_vendor);
        EXPECT_EQ(a.descriptor.idProduct, a.descriptor.bcdDevice == 0x0456 ? 2 : 1);
    }
    EXPECT_EQ(releases, GetParam().attached_releases);
    EXPECT_EQ(names.size(), events_.attached().size()) << "device names must differ in the low 32 bits";
}

// The interface_class case asks for class 0xFF and expects the same devices as vendor_and_product,
// so every matching emulated device passes that filter.
INSTANTIATE_TEST_SUITE_P(
    Tables, UsbCompanionMatching,
    testing::Values(MatchCase{"vendor_and_product", {k_vendor, 1, 0, 0, 0, 0, 0}, {0x0123, 0x0200, 0x0999}},
                    MatchCase{"vendor_any_product", {k_vendor, 0, 0, 0, 0, 0, 0}, {0x0123, 0x0456, 0x0200, 0x0999}},
                    MatchCase{"any_device", {0, 0, 0, 0, 0, 0, 0}, {0x0123, 0x0456, 0x0789, 0x0200, 0x0999}},
                    MatchCase{"interface_class", {k_vendor, 1, 0, 0, 0xFF, 0, 0}, {0x0123, 0x0200, 0x0999}}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.what); });

// Only the later device fits the second entry; its attach comes after the first device was handled.
TEST_F(UsbCompanion, InterfaceClassThatNoDeviceHasMatchesNothing) {
    usb_->plug({2, k_vendor, 1, 0x0123});
    // The first entry asks for interface class 0x08, which the device plugged as id 2 does not
    // have; the second asks for product 7. WDU_Init is called directly because start() passes a
    // single entry.
    WDU_MATCH_TABLE tables[] = {{k_vendor, 1, 0, 0, 0x08, 0, 0}, {k_vendor, 7, 0, 0, 0, 0, 0}};
    events_table_ = events_.table();
    ASSERT_EQ(WDU_Init(&driver_, tables, 2, &events_table_, "", 1), WDU_STATUS_SUCCESS);
    // Plugged after WDU_Init, so it arrives as hot-plug.
    usb_->plug({3, k_vendor, 7, 0x0777});
    ASSERT_TRUE(events_.wait_for_attached(1));
    stop();
    ASSERT_EQ(events_.attached().size(), 1u);
    EXPECT_EQ(events_.attached()[0].descriptor.idProduct, 7);
}

// The SDK selects the interface, resets both pipes and exchanges its identity inside the attach callback.
TEST_F(UsbCompanion, AttachCallbackDrivesTheDeviceAndTheCallerKeepsIt) {
    // Expected as raw zeros, one per call in the order the answer makes them.
    std::vector<DWORD> statuses;
    Exchange inside;
    events_.answer = [&](void* device) {
        // Same order as the SDK: select interface 0 and reset the out pipe 0x02 and the in pipe
        // 0x81, then exchange a block.
        statuses = {WDU_SetInterface(device, 0, 0), WDU_ResetPipe(device, 0x02), WDU_ResetPipe(device, 0x81)};
        inside = exchange(device, {1, 2, 3, 4, 5});
        return k_take;
    };
    usb_->plug({2, k_vendor, 1, 0x0123});
    start();
    ASSERT_TRUE(events_.wait_for_attached(1));
    // The handle stays usable after the callback returns because the answer kept the device.
    void* device = events_.attached()[0].device;

    EXPECT_EQ(statuses, (std::vector<DWORD>{0, 0, 0}));
    EXPECT_EQ(inside.write_status, WDU_STATUS_SUCCESS);
    EXPECT_EQ(inside.read_status, WDU_STATUS_SUCCESS);
    EXPECT_EQ(inside.answer, (Bytes{5, 4, 3, 2, 1}));

    const Exchange outside = exchange(device, {0xAA, 0x55, 0x00, 0x02, 0x01, 0x0B});
    EXPECT_EQ(outside.read_status, WDU_STATUS_SUCCESS);
    EXPECT_EQ(outside.answer, (Bytes{0x0B, 0x01, 0x02, 0x00, 0x55, 0xAA}));
    // Lists every block the device with id 2 received on its out pipe, in order: the one sent
    // inside the callback, then the one sent after it.
    EXPECT_EQ(usb_->received(2), (std::vector<Bytes>{{1, 2, 3, 4, 5}, {0xAA, 0x55, 0x00, 0x02, 0x01, 0x0B}}));

    // Nothing written, nothing to answer: the read ends at its time-out with what arrived, which is nothing.
    Bytes buffer(256);
    // Preset to 123 so the check below shows that the call itself writes 0.
    DWORD done = 123;
    EXPECT_EQ(WDU_TransferBulk(device, 0x81, 1, 0, buffer.data(), 256, &done, 20), WDU_STATUS_TIMEOUT_EXPIRED);
    EXPECT_EQ(done, 0u);
    // The device still answers after a time-out.
    EXPECT_EQ(exchange(device, {9}).answer, Bytes{9});
}

// A handle after removal: while the driver runs, calls report DEVICE_GONE. Once the driver is
// uninitialised, the same handle is an invalid parameter.
TEST_F(UsbCompanion, RemovalGivesTheDetachCallbackAndLeavesAStaleHandle) {
    start();
    usb_->plug({2, k_vendor, 1, 0x0123});
    ASSERT_TRUE(events_.wait_for_attached(1));
    void* device = events_.attached()[0].device;
    EXPECT_EQ(exchange(device, {7, 8}).answer, (Bytes{8, 7}));

    usb_->unplug(2);
    ASSERT_TRUE(events_.wait_for_detached(1));
    EXPECT_EQ(events_.detached(), std::vector<void*>{device});
    Bytes buffer(4);
    DWORD done = 0;
    // A 4-byte write on the out pipe with a 100 ms limit.
    EXPECT_EQ(WDU_TransferBulk(device, 0x02, 0, 0, buffer.data(), 4, &done, 100), WDU_STATUS_DEVICE_GONE);
    EXPECT_EQ(WDU_SetInterface(device, 0, 0), WDU_STATUS_DEVICE_GONE);
    EXPECT_EQ(WDU_ResetPipe(device, 0x81), WDU_STATUS_DEVICE_GONE);

    stop();
    EXPECT_EQ(WDU_TransferBulk(device, 0x02, 0, 0, buffer.data(), 4, &done, 100), WDU_STATUS_INVALID_PARAMETER);
}

// Product 1 is refused, product 2 kept. The kept device's callbacks come after the refused
// device's arrival and removal were handled, so they also show that those are complete.
TEST_F(UsbCompanion, RefusedDeviceIsLetGoAndGetsNoDetach) {
    // The first answer sees attached() empty, exchanges {1, 2} and refuses. The second sees one
    // record and keeps the device. Matching on product 0 lets both products reach the callback.
    Exchange during_attach;
    events_.answer = [&](void* device) {
        if (events_.attached().empty()) during_attach = exchange(device, {1, 2});
        return events_.attached().empty() ? k_refuse : k_take;
    };
    start({k_vendor, 0, 0, 0, 0, 0, 0});
    usb_->plug({2, k_vendor, 1, 0x0123});
    ASSERT_TRUE(events_.wait_for_attached(1));
    usb_->plug({3, k_vendor, 2, 0x0456});
    ASSERT_TRUE(events_.wait_for_attached(2));
    void* refused = events_.attached()[0].device;
    void* kept = events_.attached()[1].device;

    EXPECT_EQ(during_attach.answer, (Bytes{2, 1}));
    // A refused handle is still recognised, but a write on it is denied instead of being treated
    // as unknown.
    EXPECT_EQ(exchange(refused, {1}).write_status, WDU_STATUS_ACCESS_DENIED);
    EXPECT_EQ(exchange(kept, {3, 4}).answer, (Bytes{4, 3}));

    // Both devices are removed but only one detach is awaited, since the refused one gets none.
    // The driver is stopped before the list is read, so no detach can still be on its way.
    usb_->unplug(2);
    usb_->unplug(3);
    ASSERT_TRUE(events_.wait_for_detached(1));
    stop();
    EXPECT_EQ(events_.detached(), std::vector<void*>{kept});
}

// The callback signals entry, then sleeps 100 ms before setting finished. The check after stop()
// shows that WDU_Uninit blocked until the running callback returned.
TEST_F(UsbCompanion, UninitWaitsForTheRunningCallback) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool finished = false;
    events_.answer = [&](void*) {
        {
            // entered is set under the lock and the wait uses a predicate, so a notify sent before
            // the test starts waiting is not lost.
            std::lock_guard lock(mutex);
            entered = true;
        }
        changed.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mutex);
        finished = true;
        return k_take;
    };
    usb_->plug({2, k_vendor, 1, 0x0123});
    // The device is plugged before start(), so its attach is delivered right after WDU_Init.
    start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, k_patience, [&] { return entered; }));
    }
    stop();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(finished);
}

// Another thread keeps exchanging while the driver stops: its calls end with a refusal, never in freed memory.
TEST_F(UsbCompanion, TransfersRacingUninitEndWithARefusal) {
    usb_->plug({2, k_vendor, 1, 0x0123});
    start();
    ASSERT_TRUE(events_.wait_for_attached(1));
    void* device = events_.attached()[0].device;
    // Atomic because the main thread polls it while the caller thread increments it.
    std::atomic<int> rounds{0};
    // Only the caller thread writes to this set; the main thread reads it after join().
    std::set<DWORD> statuses;
    std::thread caller([&] {
        for (;;) {
            const Exchange e = exchange(device, {1, 2, 3});
            statuses.insert({e.write_status, e.read_status});
            ++rounds;
            // The loop ends only when the driver no longer recognises the handle, which the main
            // thread causes with stop().
            if (e.write_status == WDU_STATUS_INVALID_PARAMETER) return;  // the handle is no longer ours
        }
    });
    while (rounds < 3) std::this_thread::yield();
    stop();
    caller.join();
    // Any status other than success, device gone or invalid parameter fails, and its text is
    // printed.
    for (DWORD status : statuses)
        EXPECT_TRUE(status == WDU_STATUS_SUCCESS || status == WDU_STATUS_DEVICE_GONE ||
                    status == WDU_STATUS_INVALID_PARAMETER)
            << Stat2Str(status);
}

// &foreign is an int's address, not a handle. Each call must refuse it like null and zero the done
// count, which starts at 99. WDU_Uninit on either must simply return.
TEST(UsbCompanionCalls, NullAndForeignHandlesAreRefusedWithoutHarm) {
    int foreign = 0;
    Bytes buffer(16);
    DWORD done = 99;
    for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&foreign)}) {
        EXPECT_EQ(WDU_SetInterface(handle, 0, 0), WDU_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(WDU_ResetPipe(handle, 0x81), WDU_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(WDU_TransferBulk(handle, 0x81, 1, 0, buffer.data(), 16, &done, 10), WDU_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(done, 0u);
        WDU_Uninit(handle);
    }
    WDU_EVENT_TABLE events{};
    // A null out pointer for the driver handle is refused.
    EXPECT_EQ(WDU_Init(nullptr, nullptr, 0, &events, "", 1), WDU_STATUS_INVALID_PARAMETER);
    void* driver = &foreign;
    // A null table with a count of 1 is refused, and the out handle, preset to a non-null value,
    // is cleared.
    EXPECT_EQ(WDU_Init(&driver, nullptr, 1, &events, "", 1), WDU_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(driver, nullptr);
}

TEST(UsbCompanionCalls, EveryStatusHasItsOwnTextAndUnknownOnesAGenericOne) {
    // All ten statuses must map to distinct non-null texts.
    const DWORD known[] = {WDU_STATUS_SUCCESS,           WDU_STATUS_TIMEOUT_EXPIRED, WDU_STATUS_NOT_IMPLEMENTED,
                           WDU_STATUS_INVALID_PARAMETER, WDU_STATUS_DEVICE_GONE,     WDU_STATUS_TRANSFER_FAILED,
                           WDU_STATUS_NO_RESOURCES,      WDU_STATUS_PIPE_STALLED,    WDU_STATUS_OVERFLOW,
                           WDU_STATUS_ACCESS_DENIED};
    std::set<std::string> texts;
    for (DWORD status : known) {
        ASSERT_NE(Stat2Str(status), nullptr);
        texts.insert(Stat2Str(status));
    }
    EXPECT_EQ(texts.size(), std::size(known));
    // Each unknown value, including 1, gets the same text as 0xFFFFFFFF, and that text is not one
    // of the known ones.
    for (DWORD unknown : {0x1234BEEFu, 0xFFFFFFFFu, 1u}) {
        ASSERT_NE(Stat2Str(unknown), nullptr);
        EXPECT_EQ(texts.count(Stat2Str(unknown)), 0u);
        EXPECT_STREQ(Stat2Str(unknown), Stat2Str(0xFFFFFFFFu));
    }
}

TEST(UsbCompanionCalls, NamesBoundButNeverCalledAnswerNotImplemented) {
    for (const char* name : {"EventRegister", "EventAlloc", "WDU_GetDeviceInfo", "WDU_Transfer", "WDU_TransferIsoch",
                             "ThreadStart", "OsEventWait", "FreeDllPtr", "WDU_StreamOpen", "WDU_StreamGetStatus"}) {
        // RTLD_DEFAULT searches every loaded image, so each name must be exported by the companion
        // linked into this test. Each is called with no arguments through a zero-parameter
        // pointer.
        auto* call = reinterpret_cast<DWORD (*)()>(dlsym(RTLD_DEFAULT, name));
        ASSERT_NE(call, nullptr) << name;
        EXPECT_EQ(call(), WDU_STATUS_NOT_IMPLEMENTED) << name;
    }
}

}  // namespace
