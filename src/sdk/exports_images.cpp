// SPDX-License-Identifier: MIT
// Exports that count, describe, store, erase and compare images.
#include "KestrelControlSDK.h"
#include "sdk/export_frame.h"
#include "sdk/image_operations.h"
#include "sdk/image_storing.h"
#include "sdk/result_strings.h"

using namespace kestrel::sdk;
using kestrel::support::concat;
using kestrel::support::upper_true_false;

namespace {

// Lets a null file name print as "(null)" in the entry line, which is built before require()
// rejects it.
const char* shown(const char* text) { return text ? text : "(null)"; }

}  // namespace

extern "C" {

int32_t countKestrelImages(int32_t kestrelHandle) {
    // Counts images on all media as an int32. The uint8 export below counts only the selected
    // media.
    return run_export(
        FrameOptions{kestrelHandle},
        [&] { return concat("External: countKestrelImages(kestrelHandle=", kestrelHandle, ")"); }, int32_t{0},
        result_format::Number{}, [&] { return count_all_images(kestrelHandle); });
}

uint8_t count_kestrelarcion_images(int32_t kestrelHandle) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] { return concat("External: count_kestrelarcion_images(kestrelHandle=", kestrelHandle, ")"); },
        uint8_t{0}, result_format::Number{}, [&] { return count_selected_media_images(kestrelHandle); });
}

const char* getImageDescription(int32_t kestrelHandle, int32_t imageId) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            return concat("External: getImageDescription(kestrelHandle=", kestrelHandle, " imageId=", imageId, ")");
        },
        "", result_format::Text{}, [&] { return return_string(image_description(kestrelHandle, imageId)); });
}

const char* get_image_description(int32_t kestrelHandle, uint8_t image_id) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            return concat("External: get_image_description(kestrelHandle=", kestrelHandle, " image_id=", image_id,
                          ")");
        },
        "", result_format::Text{},
        [&] { return return_string(image_description_legacy(kestrelHandle, image_id)); });
}

int32_t addKestrelImage(int32_t kestrelHandle, int32_t selectedMediaType, uint8_t replaceImageOfSameDescription,
                        const char* aFile) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            return concat("External: addKestrelImage(kestrelHandle=", kestrelHandle,
                          " selectedMediaType=", selectedMediaType,
                          " replaceImageOfSameDescription=", upper_true_false(replaceImageOfSameDescription != 0),
                          " aFile=", shown(aFile), ")");
        },
        int32_t{0}, result_format::Number{},
        [&] { return add_image(kestrelHandle, selectedMediaType, replaceImageOfSameDescription != 0, require(aFile)); });
}

int32_t add_image_to_kestrel(int32_t kestrelhandle, const char* aFile) {
    return run_export(
        FrameOptions{kestrelhandle},
        [&] {
            return concat("External: add_image_to_kestrel(kestrelhandle=", kestrelhandle, " aFile=", shown(aFile),
                          ")");
        },
        int32_t{0}, result_format::Number{}, [&] { return add_image_legacy(kestrelhandle, require(aFile)); });
}

uint8_t update_image_with_file(int32_t kestrelHandle, const char* aFile) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            return concat("External: update_image_with_file(kestrelHandle=", kestrelHandle, " aFile=", shown(aFile),
                          ")");
        },
        uint8_t{0}, result_format::Boolean{}, [&]() -> uint8_t { return update_image(kestrelHandle, require(aFile)); });
}

uint8_t eraseKestrelImage(int32_t kestrelHandle, int32_t imageId) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] { return concat("External: eraseKestrelImage(kestrelHandle=", kestrelHandle, " imageId=", imageId, ")"); },
        uint8_t{0}, result_format::Boolean{}, [&]() -> uint8_t { return erase_image(kestrelHandle, imageId); });
}

uint8_t erase_all_kestrel_images(int32_t kestrelHandle) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] { return concat("External: erase_all_kestrel_images(kestrleHandle=", kestrelHandle, ")"); }, uint8_t{0},
        result_format::UpperBoolean{}, [&]() -> uint8_t { return erase_all_images(kestrelHandle); });
}

uint8_t formatKestrelMemorySpace(int32_t kestrelHandle, int32_t selectedMediaType) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            return concat("External: formatKestrelMemorySpace(kestrelHandle=", kestrelHandle,
                          " selectedMediaType=", selectedMediaType, ")");
        },
        uint8_t{0}, result_format::UpperBoolean{},
        [&]() -> uint8_t { return format_media(kestrelHandle, selectedMediaType); });
}

uint8_t compareImageInKestrelWithFile(int32_t kestrelHandle, const char* aFile, int32_t imageId) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            return concat("External: compareImageInKestrelWithFile(kestrelHandle=", kestrelHandle,
                          " aFile=", shown(aFile), " imageId=", imageId, ")");
        },
        uint8_t{0}, result_format::Boolean{},
        [&]() -> uint8_t { return compare_image(kestrelHandle, require(aFile), imageId); });
}

uint8_t compare_image_with_file(int32_t kestrelHandle, const char* aFile, uint8_t image_id) {
    return run_export(
        FrameOptions{kestrelHandle},
        [&] {
            return concat("External: compare_image_with_file(kestrelHandle=", kestrelHandle, " aFile=", shown(aFile),
                          " image_id=", image_id, ")");
        },
        uint8_t{0}, result_format::Boolean{},
        [&]() -> uint8_t { return compare_image_legacy(kestrelHandle, require(aFile), image_id); });
}

void set_kestrelarcion_media_type(uint8_t new_media_type) {
    run_void_export(
        FrameOptions{},
        [&] { return concat("External: set_kestrelarcion_media_type(new_media_type=", new_media_type, ")"); },
        [&] { select_media_type(new_media_type); });
}

}  // extern "C"
