// SPDX-License-Identifier: MIT
// Parse time of a settings document against its member count: one section
// of n members, as a key document grows, from 25 thousand to 2.8 million
// (about 50 MB). Linear parsing keeps the time per member flat; the last
// line gives the ratio of the largest document's time per member to the
// smallest's (1 is linear; a parse that compares each new member with those
// before it makes it grow with n). Also timed: writing the text back, which
// every document sent to a programmer goes through, and, up to 50 thousand
// members, the ordered JSON value's own parser. Times are processor seconds
// of this process.
//
// settings-document-bench [LARGEST_MEMBERS]   (default 2800000)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/settings_document.h"

namespace {

// The process's own processor time: the figures do not move with the load
// of a shared machine.
double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string document_of(std::size_t members) {
    std::string text = R"({"kxsettings":{"overview":{"filetype":"kximagekey"},"keys":{)";
    text.reserve(members * 20 + 100);
    char member[48];
    for (std::size_t i = 0; i < members; ++i) {
        const int length = std::snprintf(member, sizeof member, R"(%s"k%06zx":"%06zx")", i == 0 ? "" : ",", i, i);
        text.append(member, static_cast<std::size_t>(length));
    }
    text += "}}}";
    return text;
}

double seconds_since(double start) { return cpu_seconds() - start; }

constexpr std::size_t k_largest_ordered = 50'000;

}  // namespace

int main(int argc, char** argv) {
    const std::size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'800'000;
    std::vector<std::size_t> counts;
    for (std::size_t n = 25'000; n < largest; n *= 2) counts.push_back(n);
    counts.push_back(largest);

    std::printf("%10s %9s %10s %13s %10s %12s\n", "members", "MB", "parse s", "parse ns/mem", "text s",
                "ordered s");
    double first_per_member = 0, last_per_member = 0;
    for (std::size_t n : counts) {
        const std::string text = document_of(n);
        const double start = cpu_seconds();
        const auto document = kestrel::device::SettingsDocument::parse_exact(text);
        const double parse_s = seconds_since(start);
        if (!document || document->get_text("keys", "k000000", "") != "000000") {
            std::fprintf(stderr, "the document of %zu members did not parse\n", n);
            return 1;
        }
        const double written = cpu_seconds();
        const std::size_t text_bytes = document->text().size();
        const double text_s = seconds_since(written);
        const double per_member = parse_s * 1e9 / static_cast<double>(n);
        if (first_per_member == 0) first_per_member = per_member;
        last_per_member = per_member;
        // Side by side, where it ends in reasonable time: the ordered value's
        // own parser, which compares each new member with all before it.
        std::string ordered = "-";
        if (n <= k_largest_ordered) {
            const double ordered_start = cpu_seconds();
            const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
            ordered = std::to_string(seconds_since(ordered_start)).substr(0, 6);
            if (value.is_discarded()) return 1;
        }
        std::printf("%10zu %9.1f %10.3f %13.0f %10.3f %12s\n", n, static_cast<double>(text_bytes) / 1e6, parse_s,
                    per_member, text_s, ordered.c_str());
    }
    std::printf("time per member, largest/smallest: %.2f\n", last_per_member / first_per_member);
    return 0;
}
