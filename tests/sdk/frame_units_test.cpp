// SPDX-License-Identifier: MIT
// The connection table, handle selection and connection-list rules, driven
// directly (no transport is needed to open a record here).
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/link_protocol.h"
#include "sdk/connecting.h"
#include "sdk/connection_table.h"
#include "sdk/image_operations.h"
#include "sdk/library.h"
#include "sdk/library_state.h"

namespace {

using namespace kestrel::sdk;
using ::testing::ElementsAre;

// What a successful connect leaves in a record.
std::int32_t open_record(std::int32_t port_type, const std::string& identifier) {
    // Builds what a connect leaves behind without opening any transport: a handle from
    // getConnectionHandle and a Session holding the port type and identifier, moved into that
    // handle's record.
    const std::int32_t handle = getConnectionHandle(port_type, identifier);
    auto session = std::make_unique<Session>(handle, library().transports);
    session->port_type = port_type;
    session->identifier = identifier;
    connection_record(handle).session = std::move(session);
    return handle;
}

TEST(ConnectionTable, ErrorCodesMirrorIntoRecordZero) {
    struct Case {
        std::int32_t handle;
        std::int32_t own_code_after;  // what the handle's record holds afterwards
    };
    // Setting -9 on any handle also writes it into record 0. Handles 0..100 keep it in their own
    // record as well. 101 and -4 have no record, so reading them falls back to record 0; their
    // own_code_after is never checked.
    for (const Case c : {Case{7, -9}, Case{0, -9}, Case{100, -9}, Case{101, 0}, Case{-4, 0}}) {
        SCOPED_TRACE(c.handle);
        // Cleared per case so the mirror left by an earlier case cannot satisfy the record-0
        // check.
        clear_connection_table();
        setKestrelDllLayerErrorCode(c.handle, -9);
        EXPECT_EQ(getKestrelDllLayerErrorCode(0), -9);
        if (c.handle >= 0 && c.handle <= 100) {
            EXPECT_EQ(connection_record(c.handle).dll_error, c.own_code_after);
        }
        EXPECT_EQ(getKestrelDllLayerErrorCode(c.handle), -9) << "outside 0..100 reads record 0";
    }
}

// has_dll_error is true only for a negative code. Handle 4 is true from its own record, 0 from the
// mirror, and 5 is false because it is untouched. 101 and -1 are true because they read record 0,
// which holds -20.
TEST(ConnectionTable, HasDllErrorOnlyForNegativeCodesWithinTheTable) {
    clear_connection_table();
    setKestrelDllLayerErrorCode(4, -20);
    EXPECT_TRUE(has_dll_error(4));
    EXPECT_TRUE(has_dll_error(0));
    EXPECT_FALSE(has_dll_error(5));
    // Handles outside the table have no record: their errors are the global one.
    EXPECT_TRUE(has_dll_error(101));
    EXPECT_TRUE(has_dll_error(-1));
    // 7 is not negative, so 4 turns false; record 0 gets 7 too, so 101 turns false as well.
    setKestrelDllLayerErrorCode(4, 7);
    EXPECT_FALSE(has_dll_error(4));
    EXPECT_FALSE(has_dll_error(101));
}

TEST(ConnectionTable, SwitchingHandlesKeepsEachLinkStatus) {
    clear_connection_table();
    const std::int32_t a = open_record(k_port_ethernet, "127.0.0.2");
    const std::int32_t b = open_record(k_port_ethernet, "127.0.0.3");
    ASSERT_TRUE(set_kestrel_handle(a));
    // Marks only a's link as failed; each session keeps its own link status.
    set_kestrel_handle(a)->link.set_HS_ERROR(kestrel::link::k_link_failed);  // a stops answering
    ASSERT_TRUE(set_kestrel_handle(b));
    EXPECT_EQ(set_kestrel_handle(b)->link.HS_ERROR(), kestrel::link::k_link_good);
    EXPECT_FALSE(wasContactLost(*set_kestrel_handle(b)));
    ASSERT_TRUE(set_kestrel_handle(a));
    EXPECT_TRUE(wasContactLost(*set_kestrel_handle(a)));
    // Lost contact shows as -9 in a's DLL error.
    EXPECT_EQ(getKestrelDllLayerErrorCode(a), -9);
    EXPECT_EQ(current_handle(), a);
}

TEST(ConnectionTable, DisconnectedHandleFailsWithMinus3AndItsSessionIsGone) {
    clear_connection_table();
    const std::int32_t a = open_record(k_port_serial, "COM3");
    EXPECT_EQ(session_of(a)->identifier, "COM3");
    // A closed handle can no longer be selected and reads -3. A second disconnect returns false.
    EXPECT_TRUE(disconnect_handle(a));
    EXPECT_FALSE(set_kestrel_handle(a));
    EXPECT_EQ(getKestrelDllLayerErrorCode(a), -3);
    EXPECT_EQ(session_of(a), nullptr);
    EXPECT_FALSE(disconnect_handle(a)) << "a second disconnect finds it closed";
}

TEST(ConnectionTable, HandlesAreReusedLowestFirst) {
    clear_connection_table();
    // Resets the counter so that the first handle given out is 1.
    set_highest_handle_in_use(0);
    const std::int32_t a = open_record(k_port_ethernet, "10.77.0.2");
    const std::int32_t b = open_record(k_port_ethernet, "10.77.0.3");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(getConnectionHandle(k_port_ethernet, "10.77.0.3"), b) << "an open port gets its handle back";
    EXPECT_TRUE(disconnect_handle(a));
    // Handle 1 is free again and is reused ahead of 3.
    EXPECT_EQ(open_record(k_port_ethernet, "10.77.0.4"), 1);
    EXPECT_TRUE(disconnect_handle(b));
    // Closing 2 lowers the highest handle in use to 1.
    EXPECT_EQ(highest_handle_in_use(), 1);
}

TEST(ConnectionTable, SameIdentifierOnAnotherPortTypeIsAnotherConnection) {
    clear_connection_table();
    set_highest_handle_in_use(0);
    const std::int32_t serial = open_record(k_port_serial, "COM1");
    // The lookup key is the port type plus the whole identifier: "COM1" as ethernet, or "COM10",
    // is a new connection.
    EXPECT_NE(getConnectionHandle(k_port_ethernet, "COM1"), serial);
    EXPECT_NE(getConnectionHandle(k_port_serial, "COM10"), serial) << "identifiers compare whole";
}

TEST(ConnectionTable, FullTableGivesNoHandle) {
    clear_connection_table();
    set_highest_handle_in_use(0);
    // Handles 1..100 fill the table; an unknown identifier then gets 0, while an open one still
    // gets its own handle back.
    for (int i = 1; i <= 100; ++i) ASSERT_EQ(open_record(k_port_ethernet, "10.0.0." + std::to_string(i)), i);
    EXPECT_EQ(getConnectionHandle(k_port_ethernet, "10.77.0.99"), 0);
    EXPECT_EQ(getConnectionHandle(k_port_ethernet, "10.0.0.42"), 42);
}

TEST(ConnectionTable, DisconnectAllClosesEverythingAndEndsInitialisation) {
    clear_connection_table();
    const std::int32_t a = open_record(k_port_ethernet, "127.0.0.2");
    setKestrelDllLayerErrorCode(a, -9);
    library_state().initialized = true;
    // Closes every record, clears their DLL errors and ends the library's initialised state.
    close_all_connections();
    EXPECT_FALSE(connection_record(a).open());
    EXPECT_EQ(connection_record(a).dll_error, 0);
    EXPECT_FALSE(library_state().initialized);
}

TEST(PortList, SplittingRules) {
    struct Case {
        const char* list;
        std::vector<std::string> entries;
    };
    // Commas and spaces both separate, and spaces around a comma add no entry. An empty field
    // between, before or after commas is kept as "". Quotes keep a comma inside one entry. A blank
    // list gives no entries.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"USB1", {"USB1"}},
        {"USB1,USB2", {"USB1", "USB2"}},
        {"USB1 USB2", {"USB1", "USB2"}},
        {"USB1 , USB2", {"USB1", "USB2"}},
        {"USB1,,USB2", {"USB1", "", "USB2"}},
        {"USB1,", {"USB1", ""}},
        {",USB1", {"", "USB1"}},
        {"\"Line 3, left\",COM4", {"Line 3, left", "COM4"}},
        {"127.0.0.2,127.0.0.9", {"127.0.0.2", "127.0.0.9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(split_port_list(c.list), c.entries);
    }
}

TEST(MediaType, OnlyInternalAndExternalAreAccepted) {
    library_state().selected_media_type = k_media_internal;
    // Only 2 and 1 are taken; any other value leaves the previous one. Trace: 2 gives 2, 3 and 0
    // leave 2, 1 gives 1, and 255 leaves 1.
    for (auto [media, expected] : {std::pair{2, 2}, {3, 2}, {0, 2}, {1, 1}, {255, 1}}) {
        select_media_type(static_cast<std::uint8_t>(media));
        EXPECT_EQ(library_state().selected_media_type, expected) << media;
    }
}

}  // namespace
