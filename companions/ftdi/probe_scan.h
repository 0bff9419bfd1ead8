// SPDX-License-Identifier: MIT
#pragma once

// The probes attached now, as libftdi finds them with its own table of chip
// ids, each with the serial text and description its USB descriptors give.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct ftdi_context;
struct ftdi_device_list;
struct libusb_device;

namespace kestrel::companion::ftdi {

struct ContextDeleter {
    void operator()(ftdi_context* context) const;
};
// A libftdi context of our own; empty when USB cannot be reached.
using ContextOwner = std::unique_ptr<ftdi_context, ContextDeleter>;

struct FoundProbe {
    std::string serial_text;
    std::string description;
    libusb_device* device = nullptr;  // valid while the scan lives
};

class ProbeScan {
public:
    // Scans with `context`, which must outlive the scan. A context that cannot
    // reach USB at all finds nothing.
    explicit ProbeScan(ftdi_context* context);
    ~ProbeScan();
    ProbeScan(const ProbeScan&) = delete;
    ProbeScan& operator=(const ProbeScan&) = delete;

    const std::vector<FoundProbe>& probes() const { return probes_; }

private:
    ftdi_device_list* list_ = nullptr;
    std::vector<FoundProbe> probes_;
};

}  // namespace kestrel::companion::ftdi
