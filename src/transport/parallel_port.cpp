// SPDX-License-Identifier: MIT
#include "transport/parallel_port.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "platform/file_access.h"

namespace kestrel::transport::parallel {

namespace {

// Enough for "888\t1912\n" and more; a larger file is not a base address.
constexpr std::size_t k_base_file_limit = 64;

bool is_folder(const std::string& path) {
    return platform::ReadOnlyFile(path).state() == platform::PathState::directory;
}

}  // namespace

std::optional<std::uint16_t> parse_base_address(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || value > 0xFFFF) return std::nullopt;
    // "888x" is not a number followed by more numbers.
    if (end != text.data() + text.size() && std::string_view(" \t\r\n").find(*end) == std::string_view::npos) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

ParallelPortAccess::ParallelPortAccess(std::string proc_root) : proc_root_(std::move(proc_root)) {}

std::string ParallelPortAccess::parport_folder() const { return proc_root_ + "/sys/dev/parport"; }

Status ParallelPortAccess::open_driver(int instance) {
    if (is_wow64()) return status_ = Status::not_available;
    // The kernel's driver is loaded when it publishes its folder; it serves every instance alike.
    if (instance < 1 || instance > k_max_instances || !is_folder(parport_folder())) {
        return status_ = Status::open_failed;
    }
    open_ = true;
    return status_ = Status::success;
}

Status ParallelPortAccess::control_check() const {
    if (is_wow64() || !open_) return Status::not_available;
    return is_folder(parport_folder()) ? Status::success : Status::control_failed;
}

bool ParallelPortAccess::read_table() {
    // The driver's folder going away (module unloaded) is the failed query.
    if (!is_folder(parport_folder())) return false;
    for (int n = 1; n <= k_lpt_ports; ++n) {
        platform::ReadOnlyFile file(parport_folder() + "/parport" + std::to_string(n - 1) + "/base-addr");
        std::string text;
        // A port without a readable, well-formed base is absent, as a zero in the BIOS table would be.
        const bool readable =
            file.state() == platform::PathState::regular_file && file.read_up_to(text, k_base_file_limit);
        table_[static_cast<std::size_t>(n - 1)] = readable ? parse_base_address(text).value_or(0) : 0;
    }
    table_read_ = true;
    return true;
}

LptBase ParallelPortAccess::lpt_base(int lpt) {
    if (!open_) return {status_ = Status::not_available, 0};
    if (!table_read_ && !read_table()) return {status_ = Status::query_failed, 0};
    if (lpt < 1 || lpt > k_lpt_ports) return {status_ = Status::query_failed, 0};
    return {status_ = Status::success, table_[static_cast<std::size_t>(lpt - 1)]};
}

}  // namespace kestrel::transport::parallel
