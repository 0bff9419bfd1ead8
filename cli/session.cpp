// SPDX-License-Identifier: MIT
#include "session.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "KestrelControlSDK.h"

namespace kestrelctl {

namespace {

std::string text_or_empty(const char* text) { return text ? text : ""; }

// Whether the last enumeration saw a programmer that answers to `port`
// by any of the names connectToKestrel accepts.
bool among_autodetected(const std::string& port, std::int32_t found) {
    for (std::int32_t index = 1; index <= found; ++index) {
        for (std::int32_t type : {KESTREL_INFO_IP_ADDRESS, KESTREL_INFO_UNIQUE_ID, KESTREL_INFO_PORT_NAME})
            if (text_or_empty(queryInformationOfAutodetectedKestrel(index, type)) == port) return true;
    }
    return false;
}

}  // namespace

LibraryError library_error(std::int32_t handle) {
    LibraryError error;
    error.code = getErrorCode(handle, 1);
    error.text = text_or_empty(getDescriptionOfErrorCode(handle, error.code));
    if (error.text.empty()) error.text = "no text for this code";
    return error;
}

CliError device_failure(std::int32_t handle, const std::string& what) {
    const LibraryError error = library_error(handle);
    const bool missing = error.code == KESTREL_ERR_FILE_NOT_FOUND || error.code == KESTREL_ERR_NO_SUCH_IMAGE;
    return CliError(missing ? k_exit_not_found : k_exit_device,
                    what + ": " + error.text + " (" + std::to_string(error.code) + ")", error.code);
}

Connection::Connection(std::string port) : port_(std::move(port)) {
    emit_verbose("connecting to " + port_);
    handle_ = connectToKestrel(port_.c_str());
    if (handle_ != 0) return;
    const LibraryError error = library_error(0);
    // The connect enumerated the ports, so the autodetected list is fresh:
    // a name it does not hold is a typo or a programmer that is off.
    const std::int32_t found = queryNumberOfAutodetectedKestrels();
    if (error.code == KESTREL_ERR_NO_CONNECTION && !among_autodetected(port_, found)) {
        throw CliError(k_exit_not_found,
                       "no programmer named " + port_ + " among " + std::to_string(found) + " found: " + error.text +
                           " (" + std::to_string(error.code) + ")",
                       error.code);
    }
    throw CliError(k_exit_device,
                   "cannot connect to " + port_ + ": " + error.text + " (" + std::to_string(error.code) + ")",
                   error.code);
}

Connection::~Connection() { disconnect_from_kestrelarcion(handle_); }

void require_image(const Connection& connection, std::int32_t image) {
    const std::int32_t count = countKestrelImages(connection.handle());
    if (image >= 1 && image <= count) return;
    throw CliError(k_exit_not_found, "image " + std::to_string(image) + " not on " + connection.port() +
                                         " (it holds " + std::to_string(count) + ")",
                   KESTREL_ERR_NO_SUCH_IMAGE);
}

std::int32_t images_on_media(const Connection& connection, std::int32_t media) {
    set_kestrelarcion_media_type(static_cast<std::uint8_t>(media));
    return count_kestrelarcion_images(connection.handle());
}

void require_file(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return;
    throw CliError(k_exit_not_found, "file " + path + " not found", KESTREL_ERR_FILE_NOT_FOUND);
}

}  // namespace kestrelctl
