// SPDX-License-Identifier: MIT
// USB device records and lists, and the kind an identity text gives a device.
#include <string>

#include <gtest/gtest.h>

#include "transport/usb_devices.h"

namespace {

using namespace kestrel::transport::usb;

// The handle is written as eight uppercase hex digits, which serve as both key and name. The
// identity holds that same text as its third word, with UNKNOWN as its second, so classify reports
// an unknown kind. The vendor ID starts at 255 and the state at 2.
TEST(UsbDevices, ARecordStartsNamedByItsHandle) {
    const DeviceRecord record = DeviceRecord::for_handle(0x00A1B2C3);
    EXPECT_EQ(record.key, "00A1B2C3");
    EXPECT_EQ(record.name, "00A1B2C3");
    EXPECT_EQ(record.identity, "K&X,UNKNOWN,00A1B2C3,,,,,");
    EXPECT_EQ(record.vendor_id, 255);
    EXPECT_EQ(record.state, 2);
    EXPECT_EQ(classify(record.identity).kind, DeviceKind::unknown) << "a device that never answered";
}

// The list takes 18 records. A 19th with a new name is refused, but one whose name matches a
// listed record replaces it even when the list is full, keeping the count at 18. Lookups by name
// ignore case, and find_handle returns the same record that find returns by name.
TEST(UsbDevices, AListHoldsEighteenAndASameNameReplaces) {
    DeviceList list;
    for (std::uint32_t h = 1; h <= 18; ++h) EXPECT_TRUE(list.add(DeviceRecord::for_handle(h)));
    EXPECT_FALSE(list.add(DeviceRecord::for_handle(19))) << "the 19th is not listed";
    DeviceRecord again = DeviceRecord::for_handle(5);  // named "00000005" again
    again.firmware = 2323;
    EXPECT_TRUE(list.add(again)) << "a full list still takes a record that replaces one";
    EXPECT_EQ(list.records().size(), 18u);
    ASSERT_NE(list.find("00000005"), nullptr);
    EXPECT_EQ(list.find("00000005")->firmware, 2323);
    DeviceRecord named = DeviceRecord::for_handle(7);
    named.name = "LINE7";
    DeviceList other;
    other.add(named);
    EXPECT_NE(other.find("line7"), nullptr) << "names match in any case";
    EXPECT_EQ(other.find_handle(7), other.find("Line7"));
}

// Going by the cases: the identity is split at commas, empty words are dropped and spaces are
// trimmed, so " 0 " counts as 0. Numeric words 0 and 13 give kestrel, 2 gives loopwatch, and 17
// gives unknown. The word-based cases come out as wayfinder with differing trace labels, and "QX
// probe" has no label at all. An identity with fewer than two words is unknown.
TEST(UsbDevices, TheSecondWordOfTheIdentityGivesTheKind) {
    const struct {
        const char* identity;
        DeviceKind kind;
        const char* label;
    } cases[] = {
        {"K&X,13,KX000123,,", DeviceKind::kestrel, "KESTRELARCION"},
        {"K&X, 0 ,KX1", DeviceKind::kestrel, "KESTRELARCION"},
        {"K&X,2,LW1", DeviceKind::loopwatch, "LOOPWATCH"},
        {"K&X,3x,SDA1", DeviceKind::opensda, "opensda"},
        {"K&X,  USB-WF-12 rev B,WF1", DeviceKind::wayfinder, "WAYFINDER"},
        {"K&X,ZLNOV-7,WF2", DeviceKind::wayfinder, "WAYFINDER EMDEDDED"},
        {"K&X,WF RQT,WF3", DeviceKind::wayfinder, "WAYFINDER RQT"},
        {"K&X,WF (LR),WF4", DeviceKind::wayfinder, "LRWAYFINDER"},
        {"K&X,QX probe,WF5", DeviceKind::wayfinder, ""},
        {"K&X,,,17,KX2", DeviceKind::unknown, ""},  // empty words are skipped: word 2 is "17"
        {"K&X,,13,KX3", DeviceKind::kestrel, "KESTRELARCION"},
        {"K&X", DeviceKind::unknown, ""},
        {"", DeviceKind::unknown, ""},
    };
    for (const auto& c : cases) {
        const Classification found = classify(c.identity);
        EXPECT_EQ(found.kind, c.kind) << c.identity;
        EXPECT_EQ(found.trace_label, c.label) << c.identity;
    }
}

}  // namespace
