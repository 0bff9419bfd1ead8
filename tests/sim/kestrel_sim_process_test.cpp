// SPDX-License-Identifier: MIT
// kestrel-sim as a child process scripted over its standard input, the way
// tests in other languages and the demo drive it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "common/sim_process.h"
#include "udp_peer.h"
#include "usb_double_host.h"

extern char** environ;

namespace kestrel::sim {
namespace {

using namespace std::chrono_literals;
using kestrel::testing::SimProcess;


// Two programmers, one by IP and one serial, are announced in the order given and numbered from 1,
// and then "ready" follows; each later control command is answered with lines that end in "ok" or
// in a line starting "error: ".
TEST(KestrelSimProcess, AnnouncesProgrammersAndTakesFaultsOverStdin) {
    SimProcess sim(KESTREL_SIM_PATH, {"--programmer", "ip=127.0.0.2,name=Line1,model=13,fw=4.10.02", "--serial", "name=Bench",
                    "--exit-on-eof"});
    ASSERT_TRUE(sim.started());
    const auto first = sim.line();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "programmer 1 name=Line1 model=13 ip=127.0.0.2 serial=-");
    const auto second = sim.line();
    ASSERT_TRUE(second);
    // A prefix test (rfind at position 0), because the pseudo-terminal number after /dev/pts/ is
    // handed out when the process runs.
    EXPECT_EQ(second->rfind("programmer 2 name=Bench model=13 ip=- serial=/dev/pts/", 0), 0u) << *second;
    EXPECT_EQ(sim.line(), "ready");

    // The nak=1 fault makes programmer 1 answer the first request with a NAK; the host then sends
    // the same request again as data_resent, and the wait blocks until replies_sent reaches 1 or
    // 2000 passes.
    EXPECT_EQ(sim.command("fault 1 nak=1"), std::vector<std::string>{"ok"});
    testing::UdpPeer host;
    host.send("127.0.0.2", 5, 1, {0x1D});
    const auto nak = host.receive();
    ASSERT_TRUE(nak);
    EXPECT_EQ(nak->type(), wire::k_type_nak);
    host.send("127.0.0.2", 5, 1, {0x1D}, wire::k_type_data_resent);
    EXPECT_EQ(sim.command("wait 1 replies_sent 1 2000"), std::vector<std::string>{"ok"});
    std::string reply;
    // drain returns every datagram still queued, and only the text of the last data datagram is
    // kept.
    for (const auto& d : host.drain()) if (d.type() == wire::k_type_data) reply = d.payload_text();
    EXPECT_EQ(reply, "4.10.02");

    // The counters line comes first and "ok" second; each key is matched with its trailing space,
    // so requests_executed=12, for example, would not pass for 1.
    const auto counters = sim.command("counters 1");
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_NE(counters[0].find("requests_executed=1 "), std::string::npos) << counters[0];
    EXPECT_NE(counters[0].find("naks_sent=1 "), std::string::npos) << counters[0];

    // A refused fault key and a refused add both leave their error as the last line of the answer.
    EXPECT_EQ(sim.command("fault 1 colour=red").back().rfind("error: ", 0), 0u);
    EXPECT_EQ(sim.command("add ip=8.8.8.8").back().rfind("error: ", 0), 0u);
    // The added programmer takes the next free number, 3, after the two from the command line.
    const auto added = sim.command("add ip=10.77.0.5,name=Late");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0], "programmer 3 name=Late model=13 ip=10.77.0.5 serial=-");

    // With --exit-on-eof, closing standard input ends the process, and a clean end is exit status
    // 0.
    sim.close_input();
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(KestrelSimProcess, ServesTheUsbDoubleOnItsSocket) {
    namespace usb_host = kestrel::testing;
    usb_host::TempDir folder;
    const std::string socket = folder.file("usb.sock");
    SimProcess sim(KESTREL_SIM_PATH, {"--usb-socket", socket, "--programmer", "usb_product=3,name=Desk",
                                      "--exit-on-eof"});
    ASSERT_TRUE(sim.started());
    // A USB programmer shows usb=vendor:product with the product from usb_product=3, and no IP and
    // no serial device.
    EXPECT_EQ(sim.line(), "programmer 1 name=Desk model=13 ip=- serial=- usb=0x4B58:0x0003 usb_fw=256");
    EXPECT_EQ(sim.line(), "ready");

    ::setenv(KX_USB_SOCKET_VARIABLE, socket.c_str(), 1);
    usb_host::UsbHost host({usb_host::match(0x4B58, 3)});
    ::unsetenv(KX_USB_SOCKET_VARIABLE);
    ASSERT_TRUE(host.wait_attached(1));
    void* device = host.device(3);
    // write returns 0 when the frame is accepted; the identity reply begins with the model 13 and
    // the name Desk given on the command line.
    ASSERT_EQ(usb_host::UsbHost::write(device, usb_host::standard_frame({k_channel_interface, 0x0B})), 0u);
    const auto reply = usb_host::UsbHost::read_reply(device, {256});
    ASSERT_TRUE(reply);
    const auto identity = usb_host::reply_payload(*reply);
    ASSERT_TRUE(identity);
    EXPECT_EQ(std::string(identity->begin(), identity->end()).rfind("K&X,13,Desk,", 0), 0u);

    // usb-detach 1 takes the device away on the socket, which the host sees as a detach.
    EXPECT_EQ(sim.command("usb-detach 1"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(host.wait_detached(1));
    sim.close_input();
    EXPECT_EQ(sim.wait_exit(), 0);
}

// The exit status tells the cases apart: 0 after the usage text, 1 for an address the simulator
// refuses, and 2 for an unknown key in a programmer spec.
TEST(KestrelSimProcess, HelpAndRefusedConfigurations) {
    {
        SimProcess help(KESTREL_SIM_PATH, {"--help"});
        ASSERT_TRUE(help.started());
        const auto first = help.line();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->rfind("Usage: kestrel-sim", 0), 0u);
        EXPECT_EQ(help.wait_exit(), 0);
    }
    {
        SimProcess refused(KESTREL_SIM_PATH, {"--programmer", "ip=192.168.1.20"});
        ASSERT_TRUE(refused.started());
        EXPECT_EQ(refused.wait_exit(), 1);
    }
    {
        SimProcess unknown(KESTREL_SIM_PATH, {"--programmer", "ip=127.0.0.2,speed=fast"});
        ASSERT_TRUE(unknown.started());
        EXPECT_EQ(unknown.wait_exit(), 2);
    }
}

}  // namespace
}  // namespace kestrel::sim
