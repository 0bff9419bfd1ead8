// SPDX-License-Identifier: MIT
// Frames on the two bulk pipes: the transfer wrapper that rides out short
// driver hiccups, and the writes and reads of standard and meridian frames.
#include <algorithm>
#include <cstdio>

#include "support/microsecond_clock.h"
#include "support/text_format.h"
#include "support/trace_log.h"
#include "transport/usb_transport.h"

namespace kestrel::transport::usb {

namespace {

namespace trace = support::trace;

// Retry pauses in microseconds. After each failed attempt, transfer waits 100, then 110, 120 and
// so on, growing by 10 each time.
constexpr std::int32_t k_first_retry_pause_us = 100;
constexpr std::int32_t k_retry_pause_growth_us = 10;
// Example, with 256-byte short frames and 1280-byte long frames: the long part is 1024 bytes,
// which is four short parts, and a whole frame is five short parts.
constexpr std::size_t k_long_part_bytes = k_long_frame_bytes - k_short_frame_bytes;
constexpr std::size_t k_short_parts_per_long_part = k_long_part_bytes / k_short_frame_bytes;
constexpr std::size_t k_short_parts_per_frame = k_long_frame_bytes / k_short_frame_bytes;

// Devices that take a long frame as one transfer; the others want it in 256-byte pieces.
bool takes_long_frames_whole(std::uint16_t product, std::uint16_t firmware) {
    // Products 1 to 8 and 136 to 141 match whatever their firmware. Any other product depends on
    // meridian_framework_capable alone.
    return (product >= 1 && product <= 8) || (product >= 136 && product <= 141) ||
           meridian_framework_capable(firmware);
}

}  // namespace

// Repeats one bulk transfer until it succeeds, the driver reports its own time-out, or more than
// time_out_ms has passed since the first attempt. Any other error is retried after a growing
// pause, and the last status is returned. With the default 5000 ms write time-out, retrying stops
// once more than 5,000,000 µs have elapsed.
DWORD UsbTransport::transfer(void* device, DWORD pipe, bool read, std::uint8_t* buffer, DWORD size, DWORD& done,
                             std::uint32_t time_out_ms) {
    const std::uint64_t start = support::microsecond_clock();
    std::int32_t pause_us = k_first_retry_pause_us;
    for (;;) {
        // done is reset before each attempt, so it reports only the bytes of the last attempt.
        done = 0;
        const DWORD status = driver_.transfer_bulk(device, pipe, read ? 1 : 0, 0, buffer, size, &done, time_out_ms);
        if (status == WDU_STATUS_SUCCESS || status == WDU_STATUS_TIMEOUT_EXPIRED) return status;
        if (support::microsecond_clock() - start > std::uint64_t{time_out_ms} * 1000) return status;
        support::delay_in_microseconds_no_async(pause_us);
        pause_us += k_retry_pause_growth_us;
    }
}

DWORD UsbTransport::transfer_long_part(const Target& target, DWORD pipe, bool read, std::uint8_t* bytes, bool whole,
                                       DWORD& done, std::uint32_t time_out_ms) {
    // When whole, the long part goes as one transfer of k_long_part_bytes. Otherwise the same
    // bytes go as consecutive short pieces, at offsets 0, 256, 512 and 768 with 256-byte short
    // frames.
    if (whole) return transfer(target.device, pipe, read, bytes, k_long_part_bytes, done, time_out_ms);
    done = 0;
    for (std::size_t part = 0; part < k_short_parts_per_long_part; ++part) {
        DWORD part_done = 0;
        const DWORD status = transfer(target.device, pipe, read, bytes + part * k_short_frame_bytes,
                                      k_short_frame_bytes, part_done, time_out_ms);
        // done sums the pieces, including the bytes of a failing piece, so on error it shows how
        // far the long part got before the status is returned.
        done += part_done;
        if (status != 0) return status;
    }
    return 0;
}

void UsbTransport::trace_failure(const char* direction, DWORD status) {
    // The status is kept for last_status even when tracing is off.
    last_status_ = status;
    if (!trace::on()) return;
    // snprintf cuts a line that would not fit in the 96 bytes rather than writing past them.
    char line[96];
    std::snprintf(line, sizeof line, "%s : ReadWritePipesMenu: WDU_Transfer() failed: error $%x", direction,
                  static_cast<unsigned>(status));
    trace::write_line(line);
    trace::write_line(support::concat(direction, " : (\"", driver_.status_text(status), "\")"));
}

std::optional<UsbTransport::Target> UsbTransport::usable_current() {
    // Gives nothing when there is no current record, when the driver is not started, or when the
    // current record's state is not 0. Only the first case is traced.
    std::lock_guard lock(lists_mutex_);
    const DeviceRecord* record = open_snapshot_.current_record();
    if (!record) {
        if (trace::on()) trace::write_line("Error - usb transmission with nil pointer for device.");
        return std::nullopt;
    }
    if (!driver_handle_ || record->state != 0) return std::nullopt;
    return Target::of(*record);
}

bool UsbTransport::usb_write(std::span<const std::uint8_t> payload) {
    const std::optional<Target> target = usable_current();
    if (!target) return false;
    // The meridian check comes before the claimed check, so a meridian device is written to even
    // when it is not claimed. Standard frames need a claimed device.
    if (uses_meridian_frames(target->firmware)) return write_meridian(*target, payload);
    if (!target->claimed) return false;
    return write_standard(*target, payload);
}

bool UsbTransport::write_meridian(const Target& target, std::span<const std::uint8_t> payload) {
    // sequence_ is bumped before framing, so the first frame after construction carries 1.
    std::vector<std::uint8_t> frame = meridian_frame(payload, ++sequence_);
    DWORD done = 0;
    // Meridian writes go straight to the driver: one attempt, with none of transfer's retrying.
    const DWORD status =
        driver_.transfer_bulk(target.device, k_pipe_out, 0, 0, frame.data(), static_cast<DWORD>(frame.size()), &done,
                              settings_.write_time_out_ms);
    if (status == 0) return true;
    trace_failure("Write", status);
    return false;
}

bool UsbTransport::write_standard(const Target& target, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame = standard_frame(payload, target.firmware);
    const std::uint32_t time_out = settings_.write_time_out_ms;
    DWORD status = 0;
    DWORD done = 0;
    // A short frame, or a long one for a device that takes it whole, goes as one transfer.
    // Otherwise the frame goes as k_short_parts_per_frame short pieces.
    if (frame.size() == k_short_frame_bytes || takes_long_frames_whole(target.product_id, target.firmware)) {
        status = transfer(target.device, k_pipe_out, false, frame.data(), static_cast<DWORD>(frame.size()), done,
                          time_out);
    } else {
        // The loop stops after a piece times out. Other failures let the remaining pieces go, and
        // status keeps the code of the last failing piece.
        for (std::size_t part = 0; part < k_short_parts_per_frame && status != WDU_STATUS_TIMEOUT_EXPIRED; ++part) {
            const DWORD part_status = transfer(target.device, k_pipe_out, false,
                                               frame.data() + part * k_short_frame_bytes, k_short_frame_bytes, done,
                                               time_out);
            if (part_status != 0) status = part_status;
        }
    }
    if (status == 0) return true;
    trace_failure("Write", status);
    return false;
}

bool UsbTransport::usb_read(std::span<std::uint8_t> into, std::size_t& length, std::uint32_t time_out_ms) {
    length = 0;
    const std::optional<Target> target = usable_current();
    if (!target) return false;
    if (uses_meridian_frames(target->firmware)) return read_meridian(*target, into, length, time_out_ms);
    if (!target->claimed) return false;
    return read_standard(*target, into, length, time_out_ms);
}

bool UsbTransport::read_meridian(const Target& target, std::span<std::uint8_t> into, std::size_t& length,
                                 std::uint32_t time_out_ms) {
    // Resized to k_max_meridian_reply on each call; after the first call the size does not change.
    meridian_reply_.resize(k_max_meridian_reply);
    DWORD done = 0;
    const DWORD status = driver_.transfer_bulk(target.device, k_pipe_in, 1, 0, meridian_reply_.data(),
                                               static_cast<DWORD>(meridian_reply_.size()), &done, time_out_ms);
    if (status != 0) {
        trace_failure("Read", status);
        return false;
    }
    // done is capped at the buffer size before the received bytes are handed to
    // meridian_reply_payload.
    const auto payload =
        meridian_reply_payload(std::span<const std::uint8_t>(meridian_reply_).first(std::min<std::size_t>(
            done, meridian_reply_.size())));
    if (!payload) return false;
    // A payload longer than into is cut to into.size(), and length reports the cut size.
    length = std::min(payload->size(), into.size());
    std::copy_n(payload->begin(), length, into.begin());
    return true;
}

std::optional<std::span<const std::uint8_t>> UsbTransport::read_standard_reply(const Target& target,
                                                                             StandardFrame& frame, bool at_attach,
                                                                             std::uint32_t time_out_ms) {
    DWORD done = 0;
    // Every standard reply starts with one short frame. A read shorter than that gives no reply
    // even when the status is 0.
    DWORD status = transfer(target.device, k_pipe_in, true, frame.data(), k_short_frame_bytes, done, time_out_ms);
    if (status != 0) {
        trace_failure("Read", status);
        return std::nullopt;
    }
    if (done < k_short_frame_bytes) return std::nullopt;
    const std::span<const std::uint8_t> first(frame.data(), k_short_frame_bytes);
    switch (standard_reply_start(first)) {
        case ReplyStart::complete: return standard_reply_payload(first);
        case ReplyStart::not_a_reply: return std::nullopt;
        case ReplyStart::more_follows: break;
    }
    // At attach the long part is always read in short pieces, whatever the device.
    const bool whole = !at_attach && takes_long_frames_whole(target.product_id, target.firmware);
    status = transfer_long_part(target, k_pipe_in, true, frame.data() + k_short_frame_bytes, whole, done,
                                time_out_ms);
    if (status != 0) {
        trace_failure("Read", status);
        return std::nullopt;
    }
    // The long part must arrive complete. A short count gives no reply even though the status was
    // 0.
    if (done < k_long_part_bytes) return std::nullopt;
    return standard_reply_payload(std::span<const std::uint8_t>(frame));
}

bool UsbTransport::read_standard(const Target& target, std::span<std::uint8_t> into, std::size_t& length,
                                 std::uint32_t time_out_ms) {
    StandardFrame frame;
    // Not at attach, so a device that takes long frames whole has its long part read in one
    // transfer.
    const auto payload = read_standard_reply(target, frame, false, time_out_ms);
    if (!payload) return false;
    length = std::min(payload->size(), into.size());
    std::copy_n(payload->begin(), length, into.begin());
    return true;
}

// On the driver's thread, inside the attach callback: plain markers, short time-outs.
bool UsbTransport::attach_exchange(const DeviceRecord& record, std::span<const std::uint8_t> payload,
                                   std::vector<std::uint8_t>& reply) {
    reply.clear();
    const Target target = Target::of(record);
    // Framed for firmware 0, whatever firmware the record holds.
    std::vector<std::uint8_t> frame = standard_frame(payload, 0);
    // 250 ms by default, far shorter than the 5000 ms write time-out. It bounds both the write and
    // the reply read.
    const std::uint32_t time_out = settings_.attach_exchange_time_out_ms;
    DWORD done = 0;
    // The request goes as one transfer even if it is a long frame.
    if (transfer(target.device, k_pipe_out, false, frame.data(), static_cast<DWORD>(frame.size()), done, time_out) !=
        0)
        return false;
    StandardFrame reply_frame;
    const auto received = read_standard_reply(target, reply_frame, true, time_out);
    if (!received) return false;
    reply.assign(received->begin(), received->end());
    return true;
}

}  // namespace kestrel::transport::usb
