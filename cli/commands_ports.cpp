// SPDX-License-Identifier: MIT
// list and info: which programmers there are and what they say about themselves.
#include <memory>
#include <sstream>

#include "KestrelControlSDK.h"
#include "commands.h"
#include "output.h"
#include "session.h"

namespace kestrelctl {

namespace {

// Turns a null pointer from the library into an empty string, so JSON fields and printable() never
// receive null.
std::string text_of(const char* text) { return text ? text : ""; }

// Emits one JSON entry and one text line per detected programmer; exits with k_exit_ok even when
// none are found.
int list_programmers() {
    enumerateAllPorts();
    const std::int32_t found = queryNumberOfAutodetectedKestrels();
    Json programmers = Json::array();
    std::ostringstream text;
    // Indices are 1-based: with found equal to 2 the loop queries indices 1 and 2; with 0 or less
    // it queries none.
    for (std::int32_t index = 1; index <= found; ++index) {
        const Json entry = {{"index", index},
                            {"port", text_of(queryInformationOfAutodetectedKestrel(index, KESTREL_INFO_PORT_NAME))},
                            {"ip", text_of(queryInformationOfAutodetectedKestrel(index, KESTREL_INFO_IP_ADDRESS))},
                            {"name", text_of(queryInformationOfAutodetectedKestrel(index, KESTREL_INFO_UNIQUE_ID))}};
        text << index << "  " << printable(entry["port"].get<std::string>()) << "  ip "
             << printable(entry["ip"].get<std::string>()) << "  name " << printable(entry["name"].get<std::string>())
             << '\n';
        programmers.push_back(entry);
    }
    // Only a count of exactly 0 adds this line; the JSON then still carries count 0 and an empty
    // programmers array.
    if (found == 0) text << "no programmers found\n";
    emit_result({{"command", "list"}, {"count", found}, {"programmers", programmers}}, text.str());
    return k_exit_ok;
}

// Returns an empty string when the feature call fails, so info still reports, without device
// information, rather than failing.
std::string device_information(const Connection& connection) {
    const char* text = nullptr;
    if (!kestrelSpecialFeatures(KESTREL_FEATURE_DEVICE_INFORMATION, 0, static_cast<std::uint32_t>(connection.handle()),
                                0, 0, &text, nullptr))
        return {};
    return text_of(text);
}

int show_info(const std::string& port) {
    Connection connection(port);
    // An empty firmware string, whether the library gave null or empty text, counts as a failed
    // read and stops info before any other query.
    const std::string firmware = text_of(getFirmwareVersion(connection.handle()));
    if (firmware.empty()) throw device_failure(connection.handle(), "cannot read the firmware version of " + port);
    // The braced list is evaluated left to right, so each device query runs once in this order;
    // the text below reuses the values from result.
    const Json result = {{"command", "info"},
                         {"port", port},
                         {"handle", connection.handle()},
                         {"device_information", device_information(connection)},
                         {"firmware_version", firmware},
                         {"images", countKestrelImages(connection.handle())},
                         {"internal_images", images_on_media(connection, KESTREL_MEDIA_INTERNAL)},
                         {"card_images", images_on_media(connection, KESTREL_MEDIA_EXTERNAL_CARD)},
                         {"library_version", text_of(version())}};
    std::ostringstream text;
    text << "port               " << port << '\n'
         << "device information " << printable(result["device_information"].get<std::string>()) << '\n'
         << "firmware version   " << printable(firmware) << '\n'
         << "images             " << result["images"] << " (internal " << result["internal_images"] << ", card "
         << result["card_images"] << ")\n"
         << "library version    " << printable(result["library_version"].get<std::string>()) << '\n';
    emit_result(result, text.str());
    return k_exit_ok;
}

}  // namespace

void add_port_commands(CLI::App& app, Command& chosen) {
    CLI::App* list = app.add_subcommand("list", "List the programmers that answer (USB first, then Ethernet): "
                                                "index, port name, IP address, unique id or name.");
    // The callback only records which command to run; list_programmers is called later through
    // chosen, after parsing.
    list->callback([&chosen] { chosen = list_programmers; });

    // Shared so the string outlives this function: the parser writes it and the deferred lambda
    // reads it.
    auto port = std::make_shared<std::string>();
    CLI::App* info = app.add_subcommand(
        "info", "Show what a programmer tells about itself: device information, firmware version, image counts.");
    info->add_option("PORT", *port, k_port_help)->required();
    // *port is read only when chosen is invoked, after parsing has filled it.
    info->callback([&chosen, port] { chosen = [port] { return show_info(*port); }; });
}

}  // namespace kestrelctl
