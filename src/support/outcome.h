// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

// The one way the layers below the SDK say that something did not work, and
// why. Only the SDK layer turns a fault into one of its error codes, because
// which code a caller sees depends on the export it called (a programmer that
// does not answer is "cannot connect" while connecting and "contact lost"
// afterwards), not on the layer that noticed.

namespace kestrel::support {

enum class Fault : std::uint8_t {
    no_answer,      // nothing came back within the time-out
    refused,        // the device answered, but not as asked (a NAK, another identity, a bad status)
    not_open,       // no device is open on this connection
    link_failed,    // the link's status word is down: nothing is sent until it is made good again
    malformed,      // a reply that cannot be read as what was asked for
    too_long,       // a request or a reply larger than the protocol allows
    not_available,  // the capability is not part of this build or this device
    exception,      // something threw underneath
};

// A short name for trace lines and test messages.
constexpr std::string_view fault_name(Fault fault) {
    switch (fault) {
        case Fault::no_answer: return "no answer";
        case Fault::refused: return "refused";
        case Fault::not_open: return "not open";
        case Fault::link_failed: return "link failed";
        case Fault::malformed: return "malformed reply";
        case Fault::too_long: return "too long";
        case Fault::not_available: return "not available";
        case Fault::exception: return "exception";
    }
    return "unknown";
}

// A value, or the fault that kept it from being made. `Outcome<>` carries no value.
template <typename Value = void>
class [[nodiscard]] Outcome {
public:
    Outcome(Value value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Fault fault) : state_(std::in_place_index<1>, fault) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // Only on an outcome that has a value.
    const Value& value() const& { return std::get<0>(state_); }
    Value& value() & { return std::get<0>(state_); }
    Value&& value() && { return std::get<0>(std::move(state_)); }
    const Value& operator*() const& { return value(); }
    Value& operator*() & { return value(); }
    const Value* operator->() const { return &value(); }
    Value* operator->() { return &value(); }
    // Only on an outcome without a value.
    Fault fault() const { return std::get<1>(state_); }

    template <typename Fallback>
    Value value_or(Fallback&& fallback) const& {
        return has_value() ? value() : static_cast<Value>(std::forward<Fallback>(fallback));
    }
    // For callers that only care whether there is a value.
    std::optional<Value> optional() const& { return has_value() ? std::optional<Value>(value()) : std::nullopt; }

    friend bool operator==(const Outcome& outcome, Fault fault) { return !outcome.has_value() && outcome.fault() == fault; }
    // Equal to a value when it holds an equal one, as std::optional compares.
    template <typename Other>
        requires(!std::is_same_v<Other, Fault> && !std::is_same_v<Other, Outcome>)
    friend bool operator==(const Outcome& outcome, const Other& other) {
        return outcome.has_value() && outcome.value() == other;
    }

private:
    std::variant<Value, Fault> state_;
};

template <>
class [[nodiscard]] Outcome<void> {
public:
    Outcome() = default;
    Outcome(Fault fault) : fault_(fault) {}

    bool has_value() const { return !fault_.has_value(); }
    explicit operator bool() const { return has_value(); }
    Fault fault() const { return *fault_; }

    friend bool operator==(const Outcome& outcome, Fault fault) { return outcome.fault_ == fault; }

private:
    std::optional<Fault> fault_;
};

// The success of an outcome without a value.
inline Outcome<> success() { return {}; }

}  // namespace kestrel::support
