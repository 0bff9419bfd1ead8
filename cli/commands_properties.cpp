// SPDX-License-Identifier: MIT
// props: named properties of a programmer (resource 0) or of its images.
#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <vector>

#include "KestrelControlSDK.h"
#include "commands.h"
#include "output.h"
#include "session.h"

namespace kestrelctl {

namespace {

// Parse targets for props; resource 0 addresses the programmer itself, any other number an image,
// and the category defaults to general.
struct PropertyArguments {
    std::string port;
    std::string action;
    std::vector<std::string> words;  // NAME, or NAME VALUE
    std::string category = "general";
    std::int32_t resource = 0;
};

// Fields common to every props result, so list, get and set outputs share one shape.
Json base_result(const PropertyArguments& arguments) {
    return {{"command", "props"},
            {"port", arguments.port},
            {"action", arguments.action},
            {"category", arguments.category},
            {"resource", arguments.resource}};
}

// The library lists names separated by commas.
std::vector<std::string> split_names(const std::string& list) {
    std::vector<std::string> names;
    std::istringstream stream(list);
    // Empty pieces are dropped: "a,,b," yields a and b, and an empty list yields no names.
    for (std::string name; std::getline(stream, name, ',');)
        if (!name.empty()) names.push_back(name);
    return names;
}

int list_properties(const Connection& connection, const PropertyArguments& arguments) {
    const char* list = getPropertyList(connection.handle(), arguments.resource, arguments.category.c_str());
    // A null list is a device failure; an empty list is not, and is reported below as no
    // properties.
    if (list == nullptr) throw device_failure(connection.handle(), "cannot list the properties of " + connection.port());
    const std::vector<std::string> names = split_names(list);
    Json result = base_result(arguments);
    result["properties"] = names;
    std::string text;
    for (const std::string& name : names) text += printable(name) + "\n";
    // The message replaces the text only when nothing was listed; the JSON then holds an empty
    // properties array.
    if (names.empty()) text = "no properties in category " + arguments.category + "\n";
    emit_result(result, text);
    return k_exit_ok;
}

bool same_name(const std::string& one, const std::string& other) {
    // Comparing sizes first keeps std::equal from reading past the end of other, and makes
    // "Serial" and "SERIAL" equal but "Serial" and "Serials" not.
    return one.size() == other.size() && std::equal(one.begin(), one.end(), other.begin(), [](char a, char b) {
               // The cast to unsigned char keeps std::tolower defined for negative char values.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The library answers a property that is not there with an empty value, like
// one that is empty; only the category's list tells them apart (names are
// looked up without regard to case).
bool listed(const Connection& connection, const PropertyArguments& arguments, const std::string& name) {
    const char* list = getPropertyList(connection.handle(), arguments.resource, arguments.category.c_str());
    // When the list cannot be read the name counts as listed, so get reports the empty value
    // rather than not found.
    if (list == nullptr) return true;
    const std::vector<std::string> names = split_names(list);
    return std::any_of(names.begin(), names.end(),
                       [&name](const std::string& listed) { return same_name(listed, name); });
}

int get_property(const Connection& connection, const PropertyArguments& arguments) {
    // words has exactly one entry here, checked by property_command before connecting.
    const std::string& name = arguments.words[0];
    const char* value = getPropertyValue(connection.handle(), arguments.resource, arguments.category.c_str(), name.c_str());
    const std::string text = value ? value : "";
    // The list is fetched only for an empty value, so a non-empty answer costs a single library
    // call; for resource 3 the error names "image 3 on PORT", for resource 0 just the port.
    if (text.empty() && !listed(connection, arguments, name))
        throw CliError(k_exit_not_found, "no property " + name + " in category " + arguments.category + " of " +
                                             (arguments.resource == 0 ? connection.port()
                                                                      : "image " + std::to_string(arguments.resource) +
                                                                            " on " + connection.port()));
    Json result = base_result(arguments);
    result["name"] = name;
    result["value"] = text;
    emit_result(result, printable(text));
    return k_exit_ok;
}

int set_property(const Connection& connection, const PropertyArguments& arguments) {
    const std::string& name = arguments.words[0];
    const std::string& value = arguments.words[1];
    if (!setPropertyValue(connection.handle(), arguments.resource, arguments.category.c_str(), name.c_str(),
                          value.c_str()))
        throw device_failure(connection.handle(), connection.port() + " refused " + arguments.category + "/" + name);
    Json result = base_result(arguments);
    result["name"] = name;
    // The result echoes the value sent; it is not read back from the programmer.
    result["value"] = value;
    emit_result(result, "set " + arguments.category + "/" + name + " on " + connection.port());
    return k_exit_ok;
}

// The number of words each action takes after it.
std::size_t words_of(const std::string& action) { return action == "list" ? 0 : action == "get" ? 1 : 2; }

int property_command(const PropertyArguments& arguments) {
    // The word count is checked before connecting, so a usage error opens no connection: "props P
    // get a b" has 2 words where get takes 1.
    if (arguments.words.size() != words_of(arguments.action))
        throw CliError(k_exit_usage, "props " + arguments.action + " takes " + std::to_string(words_of(arguments.action)) +
                                         " argument(s) (see props --help)");
    Connection connection(arguments.port);
    if (arguments.action == "list") return list_properties(connection, arguments);
    if (arguments.action == "get") return get_property(connection, arguments);
    // Any action other than list or get lands here; the IsMember check at parse time leaves only
    // set.
    return set_property(connection, arguments);
}

}  // namespace

void add_property_commands(CLI::App& app, Command& chosen) {
    auto arguments = std::make_shared<PropertyArguments>();
    CLI::App* sub = app.add_subcommand("props", "Programmer and image properties: 'props PORT list', "
                                                "'props PORT get NAME', 'props PORT set NAME VALUE'.");
    sub->add_option("PORT", arguments->port, k_port_help)->required();
    sub->add_option("ACTION", arguments->action, "list, get or set")
        ->required()
        ->check(CLI::IsMember({"list", "get", "set"}));
    // Collects the remaining positional words; their count is checked later against the action.
    sub->add_option("ARGS", arguments->words, "NAME for get, NAME VALUE for set");
    sub->add_option("-c,--category", arguments->category, "property category")->capture_default_str();
    sub->add_option("-r,--resource", arguments->resource, "0 for the programmer, or an image number")
        ->capture_default_str();
    // Parsing only stores the command in chosen; property_command runs when chosen is invoked.
    sub->callback([&chosen, arguments] { chosen = [arguments] { return property_command(*arguments); }; });
}

}  // namespace kestrelctl
