// SPDX-License-Identifier: MIT
// images, add, compare, erase, format: the images a programmer stores.
#include <iomanip>
#include <memory>
#include <sstream>

#include "KestrelControlSDK.h"
#include "commands.h"
#include "output.h"
#include "session.h"
#include "transfer_bar.h"

namespace kestrelctl {

namespace {

// Turns a null C string into an empty one, so a description can be put into std::string and JSON
// without a null check at each use.
std::string text_of(const char* text) { return text ? text : ""; }

// Any media value other than the external card is named internal.
const char* media_name(std::int32_t media) { return media == KESTREL_MEDIA_EXTERNAL_CARD ? "card" : "internal"; }

int list_images(const std::string& port) {
    Connection connection(port);
    const std::int32_t count = countKestrelImages(connection.handle());
    // Images are numbered across both media, internal first: with count 5 and internal 3, images 1
    // to 3 are internal and 4 to 5 are on the card.
    const std::int32_t internal = images_on_media(connection, KESTREL_MEDIA_INTERNAL);
    Json images = Json::array();
    std::ostringstream text;
    for (std::int32_t image = 1; image <= count; ++image) {
        const std::string description = text_of(getImageDescription(connection.handle(), image));
        const char* media = media_name(image <= internal ? KESTREL_MEDIA_INTERNAL : KESTREL_MEDIA_EXTERNAL_CARD);
        images.push_back({{"image", image}, {"media", media}, {"description", description}});
        // The text table pads the number to 3 columns and left-aligns the media in 8; the
        // description is passed through printable here, while the JSON keeps the raw text.
        text << std::setw(3) << image << "  " << std::left << std::setw(8) << media << std::right << "  "
             << printable(description) << '\n';
    }
    // With no images the loop prints nothing, so this line keeps the text output from being empty.
    if (count == 0) text << "no images on " << port << '\n';
    emit_result({{"command", "images"}, {"port", port}, {"count", count}, {"images", images}}, text.str());
    return k_exit_ok;
}

struct AddOptions {
    std::string port;
    std::string file;
    bool external = false;
    bool replace = false;
};

int add_image(const AddOptions& options) {
    // The file is checked before connecting, so a missing file costs no connection.
    require_file(options.file);
    Connection connection(options.port);
    const std::int32_t media = options.external ? KESTREL_MEDIA_EXTERNAL_CARD : KESTREL_MEDIA_INTERNAL;
    std::int32_t image = 0;
    {
        // The inner block ends the bar's lifetime before any error or result is printed, so the
        // two do not mix on the terminal.
        TransferBar bar("storing");
        image = addKestrelImage(connection.handle(), media, options.replace ? 1 : 0, options.file.c_str());
    }
    // A number of 0 or below is the library's failure answer; valid image numbers start at 1.
    if (image <= 0) throw device_failure(connection.handle(), "cannot store " + options.file + " on " + options.port);
    // The library answers with the new image's number across both media
    // (it goes last on its media, and the card's come after the internal ones).
    emit_result({{"command", "add"},
                 {"port", options.port},
                 {"file", options.file},
                 {"media", media_name(media)},
                 {"image", image},
                 {"images", countKestrelImages(connection.handle())},
                 {"description", text_of(getImageDescription(connection.handle(), image))}},
                "stored " + options.file + " as image " + std::to_string(image) + " (" + media_name(media) + ")");
    return k_exit_ok;
}

int compare_image(const std::string& port, const std::string& file, std::int32_t image) {
    require_file(file);
    Connection connection(port);
    // The image number is checked against the programmer only after the file check and the
    // connection, since it needs the live handle.
    require_image(connection, image);
    bool equal = false;
    {
        TransferBar bar("comparing");
        // The library's integer answer is turned into a bool: any non-zero value means the image
        // equals the file.
        equal = compareImageInKestrelWithFile(connection.handle(), file.c_str(), image) != 0;
    }
    const std::string what = "image " + std::to_string(image) + " on " + port;
    // A false answer is either a failed comparison, when the library reports an operation error,
    // or a real difference, which gets the device exit code the help describes as exit 1.
    if (!equal) {
        if (const auto error = operation_error(connection.handle()))
            throw library_failure(*error, "cannot compare " + what + " with " + file);
        throw CliError(k_exit_device, what + " differs from " + file);
    }
    emit_result({{"command", "compare"}, {"port", port}, {"file", file}, {"image", image}, {"equal", true}},
                what + " equals " + file);
    return k_exit_ok;
}

int erase_image(const std::string& port, std::int32_t image) {
    Connection connection(port);
    require_image(connection, image);
    const std::string what = "image " + std::to_string(image) + " on " + port;
    if (!eraseKestrelImage(connection.handle(), image)) throw device_failure(connection.handle(), "cannot erase " + what);
    // The image count is read again after the erase, so the JSON reports how many images remain.
    emit_result({{"command", "erase"}, {"port", port}, {"image", image}, {"images", countKestrelImages(connection.handle())}},
                "erased " + what);
    return k_exit_ok;
}

int format_media(const std::string& port, bool external) {
    Connection connection(port);
    const std::int32_t media = external ? KESTREL_MEDIA_EXTERNAL_CARD : KESTREL_MEDIA_INTERNAL;
    // media_name returns a const char*, so it is wrapped in std::string first; adding two C
    // strings with + would not compile.
    const std::string what = std::string(media_name(media)) + " memory of " + port;
    if (!formatKestrelMemorySpace(connection.handle(), media))
        throw device_failure(connection.handle(), "cannot format the " + what);
    emit_result({{"command", "format"}, {"port", port}, {"media", media_name(media)}}, "formatted the " + what);
    return k_exit_ok;
}

void add_images_command(CLI::App& app, Command& chosen) {
    auto port = std::make_shared<std::string>();
    // The help states the numbering rule that list_images applies, so numbers shown here match
    // those that compare and erase take.
    CLI::App* sub = app.add_subcommand("images", "List the stored images, numbered as the library numbers them: "
                                                 "internal memory first, then the card.");
    sub->add_option("PORT", *port, k_port_help)->required();
    sub->callback([&chosen, port] { chosen = [port] { return list_images(*port); }; });
}

void add_add_command(CLI::App& app, Command& chosen) {
    auto options = std::make_shared<AddOptions>();
    CLI::App* sub = app.add_subcommand("add", "Store an image file on a programmer; prints the new image's number.");
    sub->add_option("PORT", options->port, k_port_help)->required();
    sub->add_option("FILE", options->file, "image file")->required()->type_name("FILE");
    sub->add_flag("--external", options->external, "store on the external card instead of internal memory");
    sub->add_flag("--replace", options->replace, "replace a stored image of the same description");
    sub->callback([&chosen, options] { chosen = [options] { return add_image(*options); }; });
}

void add_compare_command(CLI::App& app, Command& chosen) {
    // Local to the command; it is shared through the shared_ptr, so the options' bindings stay
    // valid until the chosen closure runs.
    struct Arguments {
        std::string port;
        std::string file;
        std::int32_t image = 0;
    };
    auto arguments = std::make_shared<Arguments>();
    CLI::App* sub = app.add_subcommand(
        "compare", "Read a stored image back and compare it with an image file (exit 1 when they differ).");
    sub->add_option("PORT", arguments->port, k_port_help)->required();
    sub->add_option("FILE", arguments->file, "image file")->required()->type_name("FILE");
    sub->add_option("N", arguments->image, "image number (see 'kestrelctl images')")->required();
    sub->callback([&chosen, arguments] {
        chosen = [arguments] { return compare_image(arguments->port, arguments->file, arguments->image); };
    });
}

void add_erase_command(CLI::App& app, Command& chosen) {
    auto port = std::make_shared<std::string>();
    auto image = std::make_shared<std::int32_t>(0);
    CLI::App* sub = app.add_subcommand("erase", "Erase one stored image.");
    sub->add_option("PORT", *port, k_port_help)->required();
    sub->add_option("N", *image, "image number (see 'kestrelctl images')")->required();
    sub->callback([&chosen, port, image] { chosen = [port, image] { return erase_image(*port, *image); }; });
}

void add_format_command(CLI::App& app, Command& chosen) {
    auto port = std::make_shared<std::string>();
    auto external = std::make_shared<bool>(false);
    CLI::App* sub = app.add_subcommand("format", "Format internal memory (or the card), erasing every image on it.");
    sub->add_option("PORT", *port, k_port_help)->required();
    // Without --external, format erases internal memory, not the card.
    sub->add_flag("--external", *external, "format the external card instead of internal memory");
    sub->callback([&chosen, port, external] { chosen = [port, external] { return format_media(*port, *external); }; });
}

}  // namespace

void add_image_commands(CLI::App& app, Command& chosen) {
    add_images_command(app, chosen);
    add_add_command(app, chosen);
    add_compare_command(app, chosen);
    add_erase_command(app, chosen);
    add_format_command(app, chosen);
}

}  // namespace kestrelctl
