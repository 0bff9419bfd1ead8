// SPDX-License-Identifier: MIT
#include "session.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "KestrelControlSDK.h"

namespace kestrelctl {

namespace {

// A null text from the library becomes an empty string for comparison.
std::string text_or_empty(const char* text) { return text ? text : ""; }

// Whether the last enumeration saw a programmer that answers to `port`
// by any of the names connectToKestrel accepts.
bool among_autodetected(const std::string& port, std::int32_t found) {
    // Autodetected entries are numbered 1 through found; a found of zero or less means no match.
    for (std::int32_t index = 1; index <= found; ++index) {
        for (std::int32_t type : {KESTREL_INFO_IP_ADDRESS, KESTREL_INFO_UNIQUE_ID, KESTREL_INFO_PORT_NAME})
            if (text_or_empty(queryInformationOfAutodetectedKestrel(index, type)) == port) return true;
    }
    return false;
}

}  // namespace

// Only the handle's first error code is read; an empty description becomes a fixed text.
LibraryError library_error(std::int32_t handle) {
    LibraryError error;
    error.code = getErrorCode(handle, 1);
    error.text = text_or_empty(getDescriptionOfErrorCode(handle, error.code));
    if (error.text.empty()) error.text = "no text for this code";
    return error;
}

namespace {

// How kestrelctl reports a library code: its exit code, and a text of its
// own where the library's speaks of its own jargon or leaves out what to do.
struct CodeRule {
    std::int32_t code;
    int exit_code;
    const char* text;  // nullptr: the library's text
};

// A code absent from this table exits with k_exit_device and keeps the library's text; an entry
// with nullptr text sets only the exit code.
constexpr CodeRule k_code_rules[] = {
    {KESTREL_ERR_NO_CONNECTION, k_exit_not_found, nullptr},
    {KESTREL_ERR_FILE_NOT_FOUND, k_exit_not_found, "image file not found"},
    {KESTREL_ERR_IMAGE_SIZE, k_exit_input,
     "the image file is damaged: its data or its block chain cannot be sent whole"},
    {KESTREL_ERR_NO_SPACE, k_exit_device, "the image file does not fit in the programmer's memory"},
    {KESTREL_ERR_NO_DESCRIPTION, k_exit_input,
     "cannot read the image description from the image file (damaged, or not an image file)"},
    {KESTREL_ERR_DUPLICATE, k_exit_device,
     "an image of the same description is stored already (--replace replaces it)"},
    {KESTREL_ERR_NO_SUCH_IMAGE, k_exit_not_found, nullptr},
    {KESTREL_ERR_CONVERT_IMAGE, k_exit_input, "the image file must be converted before a programmer takes it"},
    {KESTREL_ERR_STORE_IN_USE, k_exit_device,
     "another host is storing an image on this programmer; try again when it has finished"},
    {KESTREL_ERR_ADD_AFTER_REMOVAL, k_exit_device,
     "the add failed after the stored image of the same description had been removed"},
    {KESTREL_ERR_INVALID_TEXT, k_exit_usage, "the text given is not valid UTF-8"},
};

// Linear search; the first entry with the code wins.
const CodeRule* rule_for(std::int32_t code) {
    for (const CodeRule& rule : k_code_rules)
        if (rule.code == code) return &rule;
    return nullptr;
}

}  // namespace

CliError library_failure(const LibraryError& error, const std::string& what) {
    const CodeRule* rule = rule_for(error.code);
    // KESTREL_ERR_FILE_NOT_FOUND with what "cannot add" gives "cannot add: image file not found
    // (code)" and k_exit_not_found.
    const std::string text = rule && rule->text ? rule->text : error.text;
    const int exit_code = rule ? rule->exit_code : k_exit_device;
    // The library code rides on the CliError so callers such as result_of_failure can test it.
    return CliError(exit_code, what + ": " + text + " (" + std::to_string(error.code) + ")", error.code);
}

CliError device_failure(std::int32_t handle, const std::string& what) {
    return library_failure(library_error(handle), what);
}

std::optional<LibraryError> operation_error(std::int32_t handle) {
    LibraryError error = library_error(handle);
    // A non-negative code or the error-information code means the library recorded no failure of
    // its own for the call.
    if (error.code >= 0 || error.code == KESTREL_ERR_ERROR_INFORMATION) return std::nullopt;
    return error;
}

Connection::Connection(std::string port) : port_(std::move(port)) {
    emit_verbose("connecting to " + port_);
    handle_ = connectToKestrel(port_.c_str());
    // A nonzero handle means the connect succeeded.
    if (handle_ != 0) return;
    // A failed connect leaves no handle, so the error is read from the library with handle 0.
    const LibraryError error = library_error(0);
    // Only the no-connection code gets the not-found diagnosis below; any other code goes through
    // library_failure's table.
    if (error.code != KESTREL_ERR_NO_CONNECTION) throw library_failure(error, "cannot connect to " + port_);
    // The connect enumerated the ports, so the autodetected list is fresh:
    // a name it does not hold is a typo or a programmer that is off, an
    // address it holds one that no longer answers.
    const std::int32_t found = queryNumberOfAutodetectedKestrels();
    // An address in the list that does not answer gives "no programmer answers at PORT"; a name
    // absent from 3 found gives "no programmer named PORT among 3 found".
    const std::string why = among_autodetected(port_, found)
                                ? "no programmer answers at " + port_
                                : "no programmer named " + port_ + " among " + std::to_string(found) + " found";
    throw CliError(k_exit_not_found, why + ": " + error.text + " (" + std::to_string(error.code) + ")", error.code);
}

// The constructor either holds a nonzero handle or throws, so the destructor only runs on a
// connected object.
Connection::~Connection() { disconnect_from_kestrelarcion(handle_); }

void require_image(const Connection& connection, std::int32_t image) {
    const std::int32_t count = countKestrelImages(connection.handle());
    // Images number from 1; zero or negative is always refused, and count covers both media.
    if (image >= 1 && image <= count) return;
    throw CliError(k_exit_not_found, "image " + std::to_string(image) + " not on " + connection.port() +
                                         " (it holds " + std::to_string(count) + ")",
                   KESTREL_ERR_NO_SUCH_IMAGE);
}

std::int32_t images_on_media(const Connection& connection, std::int32_t media) {
    // The media choice goes through a separate call that takes no handle, so it must come before
    // the count.
    set_kestrelarcion_media_type(static_cast<std::uint8_t>(media));
    return count_kestrelarcion_images(connection.handle());
}

void require_file(const std::string& path, const std::string& kind) {
    std::error_code error;
    // The error_code overload turns an inaccessible path into not found instead of an exception.
    if (!std::filesystem::is_regular_file(path, error))
        throw CliError(k_exit_not_found, kind + " " + path + " not found", KESTREL_ERR_FILE_NOT_FOUND);
    std::ifstream file(path, std::ios::binary);
    // peek performs a first read, so a file that opens but cannot be read sets badbit here; an
    // empty file only sets eofbit and passes.
    if (file.is_open()) file.peek();
    // strerror(errno) gives the reason from the failed open or read.
    if (!file.is_open() || file.bad())
        throw CliError(k_exit_input, "cannot read " + kind + " " + path + ": " + std::strerror(errno));
}

}  // namespace kestrelctl
