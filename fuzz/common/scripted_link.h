// SPDX-License-Identifier: MIT
#pragma once

// A Kestrel link whose programmer is the fuzzer's input. Targets that parse
// what a programmer answers through the link read their replies from here,
// so every parser runs exactly as in the library, with no transport below.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link/link_protocol.h"
#include "transport/carrier.h"

namespace kestrel::fuzz {

// The input, consumed front to back: single bytes (choices the target makes)
// and replies, each a two-byte big-endian length and that many bytes, fewer
// when the input ends first. Once it is used up, nobody answers any more.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    bool empty() const { return rest_.empty(); }
    std::uint8_t byte();
    std::optional<std::span<const std::uint8_t>> reply();
    std::span<const std::uint8_t> rest() const { return rest_; }

private:
    std::span<const std::uint8_t> rest_;
};

// Answers each request with the input's next reply.
class ScriptedCarrier final : public transport::Carrier {
public:
    explicit ScriptedCarrier(FuzzInput& input) : input_(input) {}

    support::Outcome<> exchange(std::span<const std::uint8_t> request, std::uint8_t channel, std::uint32_t time_out_ms,
                                transport::ReplyBuffer& reply) override;
    void send_only(std::span<const std::uint8_t>, std::uint8_t) override {}
    void send_reset_request() override {}
    support::Outcome<> open_ethernet(std::string_view, std::uint16_t, bool) override;
    support::Outcome<> open_usb(int, int) override;
    support::Outcome<> open_serial(int, std::int64_t, bool) override;
    void close() override {}
    bool query_presence(std::uint32_t) override { return false; }

    // The reply served last, as the input gave it (empty when none came).
    const std::vector<std::uint8_t>& last_reply() const { return last_reply_; }
    std::size_t exchanges() const { return exchanges_; }
    std::size_t unanswered() const { return unanswered_; }

private:
    FuzzInput& input_;
    std::vector<std::uint8_t> last_reply_;
    std::size_t exchanges_ = 0;
    std::size_t unanswered_ = 0;
};

// A good Kestrel link over a ScriptedCarrier reading `input`.
struct ScriptedLink {
    explicit ScriptedLink(FuzzInput& input);

    ScriptedCarrier* carrier;  // owned by the link
    link::Link link;
};

}  // namespace kestrel::fuzz
