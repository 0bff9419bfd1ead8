// SPDX-License-Identifier: MIT
#include "station_config.h"

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <toml++/toml.h>

namespace kestrel::station {

namespace {

// A missing key leaves the field's default. A key that is present but has the wrong TOML type
// throws, naming the key.
template <typename T>
void take(const toml::table& table, const char* key, T& value) {
    if (const toml::node* node = table.get(key)) {
        const std::optional<T> given = node->value<T>();
        if (!given) throw std::runtime_error(std::string("config: ") + key + " has the wrong type");
        value = *given;
    }
}

// Each entry must be a table with a non-empty port. So `programmer = "x"` throws the array
// message, while an array of strings fails each entry's table check and throws the port message.
void take_programmers(const toml::table& table, std::vector<std::string>& ports) {
    const toml::node* node = table.get("programmer");
    if (!node) return;
    const toml::array* list = node->as_array();
    if (!list) throw std::runtime_error("config: programmer must be an array of tables ([[programmer]])");
    for (const toml::node& entry : *list) {
        const toml::table* programmer = entry.as_table();
        const std::optional<std::string> port = programmer ? programmer->at_path("port").value<std::string>() : std::nullopt;
        if (!port || port->empty()) throw std::runtime_error("config: every [[programmer]] needs a port = \"...\"");
        ports.push_back(*port);
    }
}

// The file's values; flags given on the command line are applied after it.
StationConfig read_file(const std::string& path) {
    // The fields start from StationConfig's defaults, so any key the file leaves out keeps its
    // default.
    StationConfig config;
    toml::table table;
    try {
        // A parse error is thrown again as std::runtime_error, with the path added for the
        // operator.
        table = toml::parse_file(path);
    } catch (const toml::parse_error& error) {
        throw std::runtime_error("config " + path + ": " + std::string(error.description()));
    }
    take(table, "station", config.station);
    take(table, "listen", config.listen);
    take(table, "log", config.log);
    take(table, "image_folder", config.image_folder);
    take(table, "token_file", config.token_file);
    take(table, "kestrelctl", config.kestrelctl);
    take(table, "state_folder", config.state_folder);
    take(table, "discover", config.discover);
    take(table, "screen_refresh_s", config.screen_refresh_s);
    take_programmers(table, config.programmers);
    return config;
}

}  // namespace

StationConfig parse_command_line(int argc, char** argv, int& exit_code) {
    // -1 means carry on. After --help, --version or a bad flag, app.exit prints the text and
    // returns the code, and the returned config is unused.
    exit_code = -1;
    CLI::App app{"kestrel-station: a station's Kestrel programmers, jobs and run log over HTTP."};
    app.name("kestrel-station");
    std::string file;
    StationConfig given;
    app.add_option("--config", file, "TOML file with the settings below (flags win)")->type_name("FILE");
    CLI::Option* listen = app.add_option("--listen", given.listen, "ADDRESS:PORT to serve on (default 127.0.0.1:8080)");
    CLI::Option* station = app.add_option("--station", given.station, "station name on every run's row");
    CLI::Option* log = app.add_option("--log", given.log, "run log: an SQLite file or a postgresql:// URL");
    CLI::Option* images = app.add_option("--image-folder", given.image_folder, "folder of the images jobs may use");
    CLI::Option* token = app.add_option("--token-file", given.token_file, "file holding the Bearer token for changes");
    CLI::Option* ports = app.add_option("--programmer", given.programmers, "a programmer's port (repeatable)");
    CLI::Option* discover = app.add_flag("--discover", given.discover, "also drive the programmers discovery finds");
    CLI::Option* ctl = app.add_option("--kestrelctl", given.kestrelctl, "the worker program (default: beside this one)");
    CLI::Option* state = app.add_option("--state-folder", given.state_folder, "where screens and job files are kept");
    CLI::Option* refresh = app.add_option("--screen-refresh", given.screen_refresh_s,
                                          "seconds between screen reads of an idle programmer (0: never)");
    app.set_version_flag("--version", KESTREL_STATION_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        exit_code = app.exit(error);
        return {};
    }
    // The file is read only after the flags are parsed, so its values become the base that given
    // flags replace.
    StationConfig config = file.empty() ? StationConfig{} : read_file(file);
    const std::pair<CLI::Option*, std::function<void()>> overrides[] = {
        {listen, [&] { config.listen = given.listen; }},       {station, [&] { config.station = given.station; }},
        {log, [&] { config.log = given.log; }},                {images, [&] { config.image_folder = given.image_folder; }},
        {token, [&] { config.token_file = given.token_file; }}, {discover, [&] { config.discover = given.discover; }},
        {ctl, [&] { config.kestrelctl = given.kestrelctl; }},   {state, [&] { config.state_folder = given.state_folder; }},
        {refresh, [&] { config.screen_refresh_s = given.screen_refresh_s; }},
        {ports, [&] { config.programmers = given.programmers; }}};
    // count() is nonzero only for flags actually given, so a default in `given` never overwrites a
    // file value. --programmer replaces the file's whole list rather than adding to it.
    for (const auto& [option, apply] : overrides)
        if (option->count() > 0) apply();
    return config;
}

// The split is at the last colon, so "[::1]:8080" gives host "[::1]" and port "8080". A text with
// no colon, an empty host or an empty port is rejected.
ListenAddress parse_listen(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw std::runtime_error("--listen " + text + " is not ADDRESS:PORT");
    ListenAddress address;
    address.host = text.substr(0, colon);
    // Brackets are stripped only when something is inside them, so "[::1]" becomes "::1" while
    // "[]" stays as it is.
    if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
        address.host = address.host.substr(1, address.host.size() - 2);
    try {
        std::size_t used = 0;
        // used must cover the whole port text, so "80x" (used 2 of 3) is rejected. A non-number
        // makes stoi throw, and that is reported the same way.
        address.port = std::stoi(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1 || address.port < 0 || address.port > 65535) throw std::out_of_range("");
    } catch (const std::exception&) {
        throw std::runtime_error("--listen " + text + ": the port is not 0 to 65535");
    }
    return address;
}

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace kestrel::station
