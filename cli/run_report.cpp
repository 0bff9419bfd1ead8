// SPDX-License-Identifier: MIT
#include "run_report.h"

#include "KestrelControlSDK.h"

namespace kestrelctl {

namespace {

// Positive programmer codes add hex: 4660 becomes "4660 (0x1234)"; zero and negative library codes
// stay decimal only.
std::string code_text(std::int32_t code) {
    // Library codes are small negative numbers, programmer codes read best in hex.
    return std::to_string(code) + (code > 0 ? " (" + hex_text(static_cast<std::uint32_t>(code), 4) + ")" : "");
}

}  // namespace

// Errors are numbered 1 through count; a count of zero leaves errors empty and summary "", while
// the last code and address are read regardless.
ErrorReport read_error_report(std::int32_t handle) {
    ErrorReport report;
    const std::int32_t count = getNumberOfErrors(handle);
    for (std::int32_t number = 1; number <= count; ++number) {
        const std::int32_t code = getErrorCode(handle, number);
        const char* described = getDescriptionOfErrorCode(handle, code);
        // A null or empty description is replaced so every entry has a text.
        const std::string text = described && *described ? described : "no text for this code";
        report.errors.push_back(
            {{"code", code}, {"code_hex", hex_text(static_cast<std::uint32_t>(code), 4)}, {"text", text}});
        // The separator goes only between entries, never before the first.
        if (!report.summary.empty()) report.summary += "; ";
        report.summary += code_text(code) + " " + text;
    }
    report.last_error_code = get_last_error_code(handle);
    report.last_error_address = getLastErrorAddr(handle);
    return report;
}

void add_error_report(Json& result, const ErrorReport& report) {
    result["errors"] = report.errors;
    result["last_error_code"] = report.last_error_code;
    result["last_error_address"] = report.last_error_address;
    // The address also goes out as 8-digit hex beside the number.
    result["last_error_address_hex"] = hex_text(report.last_error_address, 8);
}

std::string last_error_text(const ErrorReport& report) {
    return "last error " + hex_text(report.last_error_code, 4) + " at " + hex_text(report.last_error_address, 8);
}

}  // namespace kestrelctl
