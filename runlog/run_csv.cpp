// SPDX-License-Identifier: MIT
#include "run_csv.h"

#include <cstdio>
#include <string>

#include "run_json.h"

namespace kestrel::runlog {

namespace {

// The twenty column names match, in order, the twenty fields write_csv builds for each run, so a
// column added or moved must change both.
constexpr const char* header =
    "id,station,port,programmer,address,image_file,image_description,image_crc,image_number,job,serial_pool,serial,"
    "serial_written,started_utc,ended_utc,result,errors,last_error_code,last_error_address,interrupted_by";

// A field is quoted only when it holds a comma, a quote, CR or LF. Inside the quotes each quote is
// doubled, so a"b,c becomes "a""b,c".
std::string field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The 16-byte buffer fits "0x", eight hex digits and the terminator. For example, 255 with
// "0x%08X" gives 0x000000FF.
std::string hex(std::uint32_t value, const char* format) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Errors are joined as "code: text" with "; " between them, so codes 3 and 7 give "3: open; 7:
// verify". A run without errors gives an empty field.
std::string errors_text(const std::vector<ErrorEntry>& errors) {
    std::string text;
    for (const ErrorEntry& error : errors) text += (text.empty() ? "" : "; ") + std::to_string(error.code) + ": " + error.text;
    return text;
}

}  // namespace

void write_csv(std::ostream& out, const std::vector<RunRecord>& runs) {
    out << header << "\r\n";
    for (const RunRecord& run : runs) {
        const std::vector<std::string> fields{
            std::to_string(run.id),
            run.station,
            run.programmer.port,
            run.programmer.name,
            run.programmer.address,
            run.image.file_name,
            run.image.description,
            hex(run.image.pseudo_crc, "%08X"),
            std::to_string(run.image_number),
            run.job,
            run.serial ? run.serial->pool : std::string(),
            run.serial ? run.serial->text : std::string(),
            run.serial_written ? "true" : "false",
            iso_utc(run.started_utc_ms),
            run.ended_utc_ms ? iso_utc(*run.ended_utc_ms) : std::string(),
            result_text(run.result),
            errors_text(run.errors),
            std::to_string(run.last_error_code),
            hex(run.last_error_address, "0x%08X"),
            run.interrupted_by,
        };
        // Each field passes through field(), so a comma inside a text can never be taken for one
        // of the separators written here.
        for (std::size_t i = 0; i < fields.size(); ++i) out << (i == 0 ? "" : ",") << field(fields[i]);
        out << "\r\n";
    }
}

}  // namespace kestrel::runlog
