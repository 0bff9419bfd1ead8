// SPDX-License-Identifier: MIT
// The simulator's serial face: the test opens the pty slave the way the SDK
// opens a COM port and speaks frames over it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "image_maker.h"
#include "simulator.h"
#include "wire.h"

namespace kestrel::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Opens a pty slave the way a host opens a serial port, and gathers bytes until a whole reply
// frame parses.
class SerialLine {
public:
    explicit SerialLine(const std::string& path) {
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal. On failure fd_
        // stays -1, the termios calls are skipped and is_open() reports false.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        // cfmakeraw turns off echo, line buffering and character translation, so frame bytes pass
        // unchanged both ways.
        termios settings{};
        ::tcgetattr(fd_, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(fd_, TCSANOW, &settings);
    }
    ~SerialLine() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }

    void write_bytes(const Bytes& bytes) {
        // A short write fails the test. Being an ASSERT in a helper, it only returns from this
        // function.
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until a whole reply frame is in, or `timeout` passes.
    std::optional<Bytes> read_reply(std::chrono::milliseconds timeout = 2000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Each pass first tries the bytes already held, so leftovers from an earlier read are
            // used before reading more. Only consumed_ bytes are erased, and trailing bytes stay
            // for the next call.
            if (auto payload = wire::parse_serial_reply(pending_, &consumed_)) {
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
                return payload;
            }
            // Rounding the remainder up keeps a sub-millisecond rest from becoming a zero-timeout
            // poll.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fds{fd_, POLLIN, 0};
            // A timeout, a poll error, end of file or a read error all end the wait with no reply,
            // and partial frame bytes stay in pending_.
            if (::poll(&fds, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            std::uint8_t buffer[4096];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            pending_.insert(pending_.end(), buffer, buffer + got);
        }
    }

    std::optional<Bytes> exchange(std::uint8_t channel, const Bytes& command) {
        write_bytes(wire::serial_command_frame(channel, command));
        return read_reply();
    }

    // Bytes received but not yet part of a whole frame.
    const Bytes& unread() const { return pending_; }

private:
    int fd_ = -1;
    Bytes pending_;
    std::size_t consumed_ = 0;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class SimulatorSerial : public ::testing::Test {
protected:
    void SetUp() override {
        ProgrammerConfig config;
        config.serial = true;
        config.identity.name = "Bench";
        id_ = sim_.add_programmer(config);
        line_ = std::make_unique<SerialLine>(sim_.serial_path(id_));
        // Prints the slave path when opening it fails.
        ASSERT_TRUE(line_->is_open()) << sim_.serial_path(id_);
    }

    Simulator sim_;
    int id_ = 0;
    std::unique_ptr<SerialLine> line_;
};

TEST_F(SimulatorSerial, AnswersFirstContactAndIdentificationInReplyFrames) {
    EXPECT_EQ(line_->exchange(1, {0x18}), Bytes{0x01});
    EXPECT_EQ(line_->exchange(1, {0x0B}), text("K&X KESTREL PROGRAMMER"));
    EXPECT_EQ(line_->exchange(1, {0x16}), text("Bench"));
    const auto info = line_->exchange(1, {0x20});
    ASSERT_TRUE(info);
    // Only the prefix is checked: rfind at position 0 returns 0 exactly when the text begins with
    // "K&X,13,Bench,".
    EXPECT_EQ(std::string(info->begin(), info->end()).rfind("K&X,13,Bench,", 0), 0u);
    EXPECT_EQ(sim_.counters(id_).serial_frames, 4u);
}

TEST_F(SimulatorSerial, LongFramesAndLongRepliesBothWays) {
    std::mutex seen_mutex;  // the handler runs on the simulator's thread
    Bytes seen;
    sim_.set_channel_handler(id_, 24, [&](ProgrammerState&, const Request& request) {
        const std::lock_guard lock(seen_mutex);
        seen.assign(request.bytes.begin(), request.bytes.end());
        return Reply::of(Bytes(300, 0xA5));
    });
    // The command is 500 bytes counting 0 to 255 and wrapping, and the reply is 300 bytes, so both
    // run past the 240-byte short form.
    Bytes command(500);
    for (std::size_t i = 0; i < command.size(); ++i) command[i] = static_cast<std::uint8_t>(i);
    const auto reply = line_->exchange(24, command);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Bytes(300, 0xA5));
    const std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen, command);
}

TEST_F(SimulatorSerial, EmptyReplyIsThreeZeroBytes) {
    // The handler returns nothing, yet the frame must still complete, with an empty payload.
    sim_.set_handler(id_, 24, 0x42, [](ProgrammerState&, const Request&) { return Reply::of({}); });
    line_->write_bytes(wire::serial_command_frame(24, Bytes{0x42}));
    const auto reply = line_->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->empty());
}

TEST_F(SimulatorSerial, FrameWithABadCheckByteIsDroppedAndTheNextOneAnswered) {
    Bytes bad = wire::serial_command_frame(1, Bytes{0x0B});
    // Flipping every bit of the last byte spoils the check. The bad frame is counted, nothing runs
    // for it, and the next good frame is answered, so requests_executed ends at 1.
    bad.back() ^= 0xFF;
    line_->write_bytes(bad);
    ASSERT_TRUE(sim_.wait_until(id_, [](const Counters& c) { return c.serial_bad_frames == 1; }, 2s));
    EXPECT_EQ(line_->exchange(1, {0x16}), text("Bench"));
    EXPECT_EQ(sim_.counters(id_).requests_executed, 1u);
}

TEST_F(SimulatorSerial, ScriptedFaultsApplyToSerialReplies) {
    Faults faults;
    // Each step starts from a blank Faults, so exactly one switch is active at a time.
    faults.drop_replies = 1;
    sim_.set_faults(id_, faults);
    line_->write_bytes(wire::serial_command_frame(1, Bytes{0x16}));
    ASSERT_TRUE(sim_.wait_until(id_, [](const Counters& c) { return c.requests_executed == 1; }, 2s));
    // The request still runs, but no reply frame arrives within 200 ms.
    EXPECT_FALSE(line_->read_reply(200ms));

    faults = Faults{};
    faults.truncate_replies = 1;
    faults.truncate_to = 3;
    sim_.set_faults(id_, faults);
    line_->write_bytes(wire::serial_command_frame(1, Bytes{0x16}));
    EXPECT_FALSE(line_->read_reply(300ms)) << "a cut frame never completes";
    // Only three bytes of the cut reply arrive. They stay in pending_ because they never form a
    // frame.
    EXPECT_EQ(line_->unread(), (Bytes{5, 'B', 'e'}));

    faults = Faults{};
    faults.silent = true;
    sim_.set_faults(id_, faults);
    line_->write_bytes(wire::serial_command_frame(1, Bytes{0x16}));
    // The silent programmer counts the frame as ignored and runs nothing, leaving the two
    // executions from the earlier steps.
    ASSERT_TRUE(sim_.wait_until(id_, [](const Counters& c) { return c.ignored_datagrams == 1; }, 2s));
    EXPECT_EQ(sim_.counters(id_).requests_executed, 2u);
}

TEST_F(SimulatorSerial, StoresAnImageSentInReplyFrames) {
    image_maker::ImageSpec spec;
    spec.description = "Bench image";
    spec.blocks = {image_maker::pattern(1500, 7)};
    const Bytes plain = image_maker::build_image(spec);
    const Bytes scrambled = image_maker::scramble(plain);
    // The scrambled length in KiB, rounded up: 2100 bytes gives 3.
    const auto kb = static_cast<std::uint8_t>((scrambled.size() + 1023) / 1024);
    const Bytes ack = {0xEE};
    const Bytes accepted = {0xFF, 0xFF, 0xEE};

    EXPECT_EQ(line_->exchange(24, {9, 1, 0, kb}), ack);
    // Long frames both ways: blocks above the short form's 240 bytes.
    for (std::size_t at = 0; at < scrambled.size(); at += 1000) {
        const std::size_t n = std::min<std::size_t>(1000, scrambled.size() - at);
        Bytes block = {7, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        block.insert(block.end(), scrambled.begin() + static_cast<std::ptrdiff_t>(at),
                     scrambled.begin() + static_cast<std::ptrdiff_t>(at + n));
        EXPECT_EQ(line_->exchange(24, block), accepted) << "block at " << at;
    }
    EXPECT_EQ(line_->exchange(24, {14}), accepted);
    // The stored description comes back with 0xEE appended.
    EXPECT_EQ(line_->exchange(24, {50, 1}), text("Bench image\xEE"));
    const auto start = line_->exchange(24, {2, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(start);
    // 257 bytes come back: 256 of data and one trailing byte. Between byte 32 and that trailing
    // byte the data must equal the unscrambled image, so what was sent scrambled reads back plain.
    ASSERT_EQ(start->size(), 257u);
    EXPECT_TRUE(std::equal(start->begin() + 32, start->end() - 1, plain.begin() + 32))
        << "past the first block's header the bytes are exactly the image's";
}

TEST(SimulatorSerialLink, SymbolicLinkPointsAtTheSlaveAndGoesAwayWithTheSimulator) {
    // The process id keeps the link name apart from other test processes sharing the temp
    // directory.
    const std::string link =
        (std::filesystem::temp_directory_path() / ("kestrel-sim-test-" + std::to_string(::getpid()))).string();
    {
        Simulator sim;
        ProgrammerConfig config;
        config.serial = true;
        config.serial_link = link;
        const int id = sim.add_programmer(config);
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.serial_path(id));
        SerialLine line(link);
        ASSERT_TRUE(line.is_open());
        EXPECT_EQ(line.exchange(1, {0x1D}), text("4.10"));
    }
    // symlink_status looks at the link itself, so a link left dangling at a vanished slave would
    // still count as present and fail.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

}  // namespace
}  // namespace kestrel::sim
