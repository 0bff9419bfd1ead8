// SPDX-License-Identifier: MIT
#pragma once

// A progress bar fed by the library's image transfer while an add or a
// compare runs: the bytes sent or read back against the image's size.

#include <string>

#include "progress_bar.h"

namespace kestrelctl {

class TransferBar {
public:
    // Watches transfers until destroyed; draws only where ProgressBar does.
    explicit TransferBar(std::string label);
    ~TransferBar();
    TransferBar(const TransferBar&) = delete;
    TransferBar& operator=(const TransferBar&) = delete;

private:
    static void on_progress(void* context, std::uint64_t done, std::uint64_t total);
    ProgressBar bar_;
};

}  // namespace kestrelctl
