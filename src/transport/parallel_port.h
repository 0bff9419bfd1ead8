// SPDX-License-Identifier: MIT
#pragma once

// Access to the parallel port drivers. On Linux the kernel's parport driver
// publishes each port's I/O base address under /proc, which stands in for the
// port-access driver and its table of LPT bases. There is no PCI card driver
// and no fallback detection here: those answer "not available".

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::transport::parallel {

enum class Status : std::uint32_t {
    success = 1,
    query_failed = 33,
    control_failed = 36,
    not_available = 38,
    open_failed = 39,
};

inline constexpr int k_lpt_ports = 3;
inline constexpr int k_max_instances = 6;

struct LptBase {
    Status status = Status::not_available;
    std::uint16_t base = 0;
};

class ParallelPortAccess {
public:
    // `proc_root` is where the kernel's /proc is found; tests pass a folder of their own.
    explicit ParallelPortAccess(std::string proc_root = "/proc");

    // A 32-bit process on 64-bit Windows cannot reach the drivers; a Linux process never is one.
    static bool is_wow64() noexcept { return false; }

    // Instance 1..6.
    Status open_driver(int instance);
    Status control_check() const;
    // LPT 1..3; the table is read on the first call after a successful read only.
    LptBase lpt_base(int lpt);
    // The second detection method does not exist here.
    static bool second_method_available() noexcept { return false; }

    bool driver_open() const noexcept { return open_; }
    Status status() const noexcept { return status_; }

private:
    std::string parport_folder() const;
    bool read_table();

    std::string proc_root_;
    bool open_ = false;
    bool table_read_ = false;
    std::array<std::uint16_t, k_lpt_ports> table_{};
    Status status_ = Status::success;
};

// The first decimal number of a base-addr file's text when it fits a 16-bit
// I/O address; nothing for anything else.
std::optional<std::uint16_t> parse_base_address(std::string_view text);

}  // namespace kestrel::transport::parallel
