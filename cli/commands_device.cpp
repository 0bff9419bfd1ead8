// SPDX-License-Identifier: MIT
// dynamic, reset, display, metrics: target memory, the programmer itself,
// and what it kept of its last run.
#include <cctype>
#include <optional>
#include <limits>
#include <memory>
#include <vector>

#include "KestrelControlSDK.h"
#include "commands.h"
#include "hex_bytes.h"
#include "output.h"
#include "screen_file.h"
#include "session.h"

namespace kestrelctl {

namespace {

struct DynamicArguments {
    std::string port;
    std::string action;
    std::string address;
    std::string data;  // LEN for read, HEXBYTES for write
};

// Takes whatever parse_number reads up to the 32-bit maximum, such as decimal or 0x hex as the
// ADDR help offers, so the narrowing cast below loses nothing; anything else ends with the usage
// exit code.
std::uint32_t address_of(const std::string& text) {
    const auto address = parse_number(text, std::numeric_limits<std::uint32_t>::max());
    if (!address) throw CliError(k_exit_usage, "address " + text + " is not a 32-bit number");
    return static_cast<std::uint32_t>(*address);
}

// What one request to the programmer holds, as the header documents them.
constexpr std::size_t k_max_read_bytes = 8188;
constexpr std::size_t k_max_write_bytes = 8187;

// Zero is refused as well as anything past k_max_read_bytes, so a read always asks for 1 to 8188
// bytes.
std::size_t read_length(const std::string& text) {
    const auto length = parse_number(text, k_max_read_bytes);
    if (!length || *length == 0)
        throw CliError(k_exit_usage, "length " + text + " is not 1 to " + std::to_string(k_max_read_bytes) +
                                         " (the most one read holds)");
    return static_cast<std::size_t>(*length);
}

// The data must parse as whole two-digit hex bytes and fit in one write; a longer run is refused
// with the usage exit code, not split into several writes.
std::vector<std::uint8_t> write_bytes(const std::string& hex) {
    auto bytes = parse_hex_bytes(hex);
    if (!bytes) throw CliError(k_exit_usage, "data " + hex + " is not hex bytes (two digits each)");
    if (bytes->size() > k_max_write_bytes)
        throw CliError(k_exit_usage, "data of " + std::to_string(bytes->size()) +
                                         " bytes is more than one write holds (" + std::to_string(k_max_write_bytes) +
                                         " bytes at most)");
    // Moving out of the optional hands back its vector without copying the bytes.
    return std::move(*bytes);
}

int read_dynamic(const Connection& connection, std::uint32_t address, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    // The uint16_t cast cannot truncate, because read_length caps the length at 8188, well under
    // 65535.
    if (!dynamicReadBytes(connection.handle(), address, static_cast<std::uint16_t>(bytes.size()), bytes.data()))
        throw device_failure(connection.handle(), "cannot read target memory of " + connection.port());
    // JSON output carries the bytes as one hex string, and the text output is a hex dump whose
    // offsets start at the requested address.
    emit_result({{"command", "dynamic"},
                 {"port", connection.port()},
                 {"action", "read"},
                 {"address", address},
                 {"length", bytes.size()},
                 {"hex", hex_string(bytes)}},
                hex_dump(address, bytes));
    return k_exit_ok;
}

int write_dynamic(const Connection& connection, std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    // As with reads, the uint16_t cast is safe from truncation only because write_bytes caps the
    // count at 8187.
    if (!startDynamicDataProgram(connection.handle(), address, static_cast<std::uint16_t>(bytes.size()), bytes.data()))
        throw device_failure(connection.handle(), "cannot write target memory of " + connection.port());
    emit_result({{"command", "dynamic"},
                 {"port", connection.port()},
                 {"action", "write"},
                 {"address", address},
                 {"length", bytes.size()}},
                "wrote " + std::to_string(bytes.size()) + " bytes at " + hex_text(address, 8));
    return k_exit_ok;
}

// The arguments are checked before connecting, so a mistake costs no connection.
int dynamic_command(const DynamicArguments& arguments) {
    // The address is parsed first for both actions, so a bad ADDR is reported even when DATA is
    // also wrong.
    const std::uint32_t address = address_of(arguments.address);
    // The IsMember check on ACTION admits only read and write, so everything past this branch is a
    // write.
    if (arguments.action == "read") {
        const std::size_t length = read_length(arguments.data);
        // The connection opens only after the length has passed, and it lives until read_dynamic
        // has printed its result.
        Connection connection(arguments.port);
        return read_dynamic(connection, address, length);
    }
    const std::vector<std::uint8_t> bytes = write_bytes(arguments.data);
    Connection connection(arguments.port);
    return write_dynamic(connection, address, bytes);
}

int reset_command(const std::string& port, std::int32_t delay_ms) {
    Connection connection(port);
    // delay_ms is passed on unchanged; the --delay help says the library waits at least 5500 ms
    // anyway, so the default of 0 still leaves that minimum wait.
    if (!resetKestrel(connection.handle(), delay_ms))
        throw device_failure(connection.handle(), port + " did not answer after its reset");
    emit_result({{"command", "reset"}, {"port", port}}, "reset " + port);
    return k_exit_ok;
}

// The screen feature works on the current connection, which connecting made this one.
int display_command(const std::string& port, const std::string& path) {
    // The connection must stay in scope across read_screen_bitmap, which takes no handle and works
    // on the connection this constructor made current.
    Connection connection(port);
    const std::optional<std::string> bitmap = read_screen_bitmap();
    // An empty optional means no screen could be read, and it is reported with the device exit
    // code.
    if (!bitmap) throw CliError(k_exit_device, "cannot read the screen of " + port + " (older programmers keep none)");
    write_file_atomically(path, *bitmap);
    emit_result({{"command", "display"}, {"port", port}, {"file", path}, {"bytes", bitmap->size()}},
                "wrote the screen of " + port + " to " + path + " (" + std::to_string(bitmap->size()) + " bytes)");
    return k_exit_ok;
}

// The library stores section names in lower case (and an empty one as its
// default), so that is the name the result reports.
std::string section_written(const std::string& section) {
    // Worked example: an empty --section gives "results", and the default "Results" also becomes
    // "results", so both report the same name.
    std::string written = section.empty() ? "results" : section;
    for (char& c : written) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return written;
}

// path and section are taken by value, so .data() yields writable char pointers into this
// function's own copies for the C call below.
int metrics_command(const std::string& port, std::string path, std::string section) {
    Connection connection(port);
    if (!kestrelSpecialFeatures(KESTREL_FEATURE_WRITE_METRICS, 0, 0, 0, 0, path.data(), section.data()))
        throw CliError(k_exit_device, "cannot write the metrics of " + port + " to " + path +
                                          " (older programmers keep none)");
    // The reported section name is computed from the argument here, not read back from the written
    // file.
    const std::string written = section_written(section);
    emit_result({{"command", "metrics"}, {"port", port}, {"file", path}, {"section", written}},
                "wrote the metrics of the last run on " + port + " to " + path + " (section " + written + ")");
    return k_exit_ok;
}

void add_dynamic_command(CLI::App& app, Command& chosen) {
    // The options bind to members of this shared object, and the shared_ptr captured by the
    // callbacks keeps it alive after this function returns, until the chosen command runs.
    auto arguments = std::make_shared<DynamicArguments>();
    CLI::App* sub = app.add_subcommand("dynamic", "Target memory: 'dynamic PORT read ADDR LEN' (hex dump), "
                                                  "'dynamic PORT write ADDR HEXBYTES'.");
    sub->add_option("PORT", arguments->port, k_port_help)->required();
    sub->add_option("ACTION", arguments->action, "read or write")->required()->check(CLI::IsMember({"read", "write"}));
    sub->add_option("ADDR", arguments->address, "target address, decimal or 0x hex")->required();
    sub->add_option("DATA", arguments->data,
                    "read: LEN bytes (decimal or 0x hex, at most 8188); write: HEXBYTES such as 534E0042 (at most 8187 "
                    "bytes)")
        ->required();
    // Parsing only stores a closure in chosen, captured by reference, so the caller's Command must
    // outlive parsing; the work itself runs later, when main calls it.
    sub->callback([&chosen, arguments] { chosen = [arguments] { return dynamic_command(*arguments); }; });
}

void add_reset_command(CLI::App& app, Command& chosen) {
    auto port = std::make_shared<std::string>();
    // A default of 0 lets capture_default_str show 0 in the help text while leaving the wait to
    // the library's minimum.
    auto delay = std::make_shared<std::int32_t>(0);
    CLI::App* sub = app.add_subcommand("reset", "Reset the programmer and wait until it answers again.");
    sub->add_option("PORT", *port, k_port_help)->required();
    sub->add_option("--delay", *delay, "milliseconds to wait for it (the library waits at least 5500)")
        ->capture_default_str();
    sub->callback([&chosen, port, delay] { chosen = [port, delay] { return reset_command(*port, *delay); }; });
}

void add_display_command(CLI::App& app, Command& chosen) {
    auto port = std::make_shared<std::string>();
    auto path = std::make_shared<std::string>();
    CLI::App* sub = app.add_subcommand("display", "Save the programmer's screen as a bitmap file.");
    sub->add_option("PORT", *port, k_port_help)->required();
    sub->add_option("-o,--output", *path, "bitmap file to write")->required()->type_name("FILE");
    sub->callback([&chosen, port, path] { chosen = [port, path] { return display_command(*port, *path); }; });
}

void add_metrics_command(CLI::App& app, Command& chosen) {
    auto port = std::make_shared<std::string>();
    auto path = std::make_shared<std::string>();
    // The default is given in mixed case; section_written reports it as "results".
    auto section = std::make_shared<std::string>("Results");
    CLI::App* sub = app.add_subcommand(
        "metrics", "Write the timing figures of the last run into a metrics file (a JSON settings document; its "
                   "other sections stay).");
    sub->add_option("PORT", *port, k_port_help)->required();
    sub->add_option("-o,--output", *path, "metrics file to write")->required()->type_name("FILE");
    sub->add_option("--section", *section, "name of the results section (stored in lower case)")
        ->capture_default_str();
    sub->callback([&chosen, port, path, section] {
        chosen = [port, path, section] { return metrics_command(*port, *path, *section); };
    });
}

}  // namespace

void add_device_commands(CLI::App& app, Command& chosen) {
    add_dynamic_command(app, chosen);
    add_reset_command(app, chosen);
    add_display_command(app, chosen);
    add_metrics_command(app, chosen);
}

}  // namespace kestrelctl
