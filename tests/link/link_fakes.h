// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/message_sink.h"
#include "common/temp_dir.h"
#include "common/trace_file.h"
#include "link/link_protocol.h"
#include "link/wayfinder_port.h"
#include "support/microsecond_clock.h"
#include "support/trace_log.h"
#include "transport/carrier.h"

namespace kestrel::testing {

using Bytes = std::vector<std::uint8_t>;

struct RecordedExchange {
    Bytes request;
    std::uint8_t channel;
    std::uint32_t time_out_ms;
};

// Plays the device exchange: each request takes the next scripted reply (or,
// when set, asks `responder`), which lands in the caller's reply buffer the
// way a transport leaves it. nullopt plays a failed exchange.
class FakeCarrier final : public transport::Carrier {
public:

    std::deque<std::optional<Bytes>> replies;
    std::function<std::optional<Bytes>(const Bytes& request)> responder;
    std::vector<RecordedExchange> exchanges;
    bool ethernet = false;

    support::Outcome<> exchange(std::span<const std::uint8_t> request, std::uint8_t channel, std::uint32_t time_out_ms,
                                transport::ReplyBuffer& response) override {
        exchanges.push_back({Bytes(request.begin(), request.end()), channel, time_out_ms});
        std::optional<Bytes> reply;
        if (responder) {
            reply = responder(exchanges.back().request);
        } else if (!replies.empty()) {
            reply = replies.front();
            replies.pop_front();
        }
        response.clear();
        if (!reply) return support::Fault::no_answer;
        response.assign(*reply);
        return support::success();
    }
    bool over_ethernet() const override { return ethernet; }
    support::Outcome<> open_ethernet(std::string_view, std::uint16_t, bool) override {
        return support::Fault::no_answer;
    }
    support::Outcome<> open_usb(int, int) override { return support::Fault::not_available; }
    support::Outcome<> open_serial(int, std::int64_t, bool) override { return support::Fault::not_open; }
    void close() override {}
    bool query_presence(std::uint32_t) override { return false; }
};

struct RecordedFrame {
    Bytes frame;
    std::uint32_t reply_time_out_ms;
    bool response_expected;
};

// A microsecond counter under the test's control; every read moves it on by
// `step`, so that a busy poll runs out its time without real waiting.
struct FakeCounter {
    static inline std::int64_t now = 0;
    static inline std::int64_t step = 0;
    static std::int64_t read() {
        const std::int64_t value = now;
        now += step;
        return value;
    }
    static std::int64_t frequency() { return 1'000'000; }
};

// Plays the probe's port: bytes in `incoming` are "received and unread";
// every written frame takes the next scripted reply into `incoming`. Bytes
// in `late` arrive once the fake counter reaches `late_at`.
class FakeWayfinderPort final : public link::WayfinderPort {
public:
    std::deque<std::uint8_t> incoming;
    Bytes late;
    std::int64_t late_at = 0;
    std::deque<Bytes> replies;
    std::function<Bytes(const Bytes& frame)> responder;
    std::vector<RecordedFrame> frames;
    // What was still unread when each frame went out.
    std::vector<std::size_t> unread_at_write;
    bool error = false;
    bool write_fails = false;
    int purges = 0;

    void purge() override {
        ++purges;
        incoming.clear();
    }
    std::uint32_t unread_count() override {
        if (!late.empty() && FakeCounter::now >= late_at) {
            incoming.insert(incoming.end(), late.begin(), late.end());
            late.clear();
        }
        return static_cast<std::uint32_t>(incoming.size());
    }
    std::size_t read(std::span<std::uint8_t> into) override {
        unread_count();
        std::size_t n = 0;
        while (n < into.size() && !incoming.empty()) {
            into[n++] = incoming.front();
            incoming.pop_front();
        }
        return n;
    }
    bool port_error() override { return error; }
    bool write_frame(std::span<const std::uint8_t> frame, std::uint32_t reply_time_out_ms,
                     bool response_expected) override {
        unread_at_write.push_back(incoming.size());
        frames.push_back({Bytes(frame.begin(), frame.end()), reply_time_out_ms, response_expected});
        if (write_fails) return false;
        Bytes reply;
        if (responder) {
            reply = responder(frames.back().frame);
        } else if (!replies.empty()) {
            reply = replies.front();
            replies.pop_front();
        }
        incoming.insert(incoming.end(), reply.begin(), reply.end());
        return true;
    }
};

// A fresh link over the fakes for each test.
class LinkFixture : public ::testing::Test {
protected:
    LinkFixture()
        : link_(std::make_unique<FakeCarrier>()),
          connection_(static_cast<FakeCarrier&>(link_.carrier())) {
        link_.attach_wayfinder_port(&port_);
        messages_sink_.set_observer([this](std::string_view text) { messages_.emplace_back(text); });
        link_.carrier().set_message_sink(&messages_sink_);
    }

    void SetUp() override {
        FakeCounter::now = 1'000;
        FakeCounter::step = 0;
        support::use_counter_source_for_testing(&counter_source_);
    }
    void TearDown() override {
        if (support::trace::on()) support::trace::close();
        support::use_counter_source_for_testing(nullptr);
    }

    void use_kestrel_link(bool over_ethernet = false) {
        link_.set_kind(link::LinkKind::kestrel);
        connection_.ethernet = over_ethernet;
    }
    void use_wayfinder_link(link::PortClass port_class) {
        link_.set_kind(link::LinkKind::wayfinder);
        link_.set_port_class(port_class);
    }

    void start_trace() { ASSERT_TRUE(support::trace::open_file(dir_.file("link.out"))); }
    // The lines traced since start_trace(), without time stamps and without
    // the two lines about the process that every new trace file begins with.
    std::vector<std::string> traced_lines() {
        support::trace::close();
        std::vector<std::string> lines;
        for (const std::string& line : decode_trace_file(dir_.file("link.out"))) {
            std::string text = without_stamp(line);
            if (text.starts_with("CMDLINE = ") || text.starts_with("Paramstr(0) = ")) continue;
            lines.push_back(std::move(text));
        }
        return lines;
    }

    void queue(std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) link_.queue_byte(b);
    }

    FakeWayfinderPort port_;
    link::Link link_;
    FakeCarrier& connection_;
    support::MessageSink messages_sink_;  // the link's, as the library hands its own down
    std::vector<std::string> messages_;
    TempDir dir_;
    support::CounterSource counter_source_{&FakeCounter::read, &FakeCounter::frequency};
};

}  // namespace kestrel::testing
