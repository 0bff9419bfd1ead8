// SPDX-License-Identifier: MIT
#include "screen_png.h"

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrel::station {

namespace {

// A screen is a few hundred pixels a side; larger sizes are a damaged header.
constexpr std::int32_t k_largest_side = 4096;

// The bytes are read little-endian, and the caller must make sure that at + 4 <= size. The 54-byte
// check in decode_bitmap covers every offset read here.
std::uint32_t u32(std::string_view bytes, std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

std::uint16_t u16(std::string_view bytes, std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> rgb;  // rows top-down, three bytes a pixel
};

// The header fields sit at fixed offsets of the BMP file header and BITMAPINFOHEADER: the pixel
// data offset at 10, width at 18, height at 22, bits per pixel at 28 and compression at 30.
std::optional<Picture> decode_bitmap(std::string_view bmp) {
    if (bmp.size() < 54 || bmp.substr(0, 2) != "BM") return std::nullopt;
    const std::uint32_t offset = u32(bmp, 10);
    const auto width = static_cast<std::int32_t>(u32(bmp, 18));
    const auto height = static_cast<std::int32_t>(u32(bmp, 22));
    const std::uint16_t bits = u16(bmp, 28);
    const std::uint32_t compression = u32(bmp, 30);
    // A negative height means rows are stored top-down, so its magnitude is bounded like the
    // width's. Bitfield compression (3) is accepted only with 32 bits, where the fourth byte of
    // each pixel is skipped.
    if (width <= 0 || width > k_largest_side || height == 0 || height < -k_largest_side || height > k_largest_side ||
        (bits != 24 && bits != 32) || (compression != 0 && !(compression == 3 && bits == 32)))
        return std::nullopt;
    Picture picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    const std::size_t pixel = bits / 8;
    // Each row is padded to a multiple of 4 bytes: a width of 101 at 24 bits is 303 bytes, so the
    // stride is 304.
    const std::size_t stride = (picture.width * pixel + 3) / 4 * 4;
    // Dividing, instead of multiplying stride by height, cannot overflow. It rejects a file that
    // ends before its last row, for example 480 rows of 304 bytes needing 145920 bytes after
    // offset.
    if (offset > bmp.size() || (bmp.size() - offset) / stride < picture.height) return std::nullopt;
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    for (std::uint32_t row = 0; row < picture.height; ++row) {
        // Positive heights are stored bottom-up.
        const std::uint32_t source_row = height > 0 ? picture.height - 1 - row : row;
        const char* source = bmp.data() + offset + source_row * stride;
        unsigned char* target = picture.rgb.data() + static_cast<std::size_t>(row) * picture.width * 3;
        for (std::uint32_t x = 0; x < picture.width; ++x, source += pixel, target += 3) {
            target[0] = static_cast<unsigned char>(source[2]);  // stored blue, green, red
            target[1] = static_cast<unsigned char>(source[1]);
            target[2] = static_cast<unsigned char>(source[0]);
        }
    }
    return picture;
}

// This is libpng's write callback. The io pointer is the std::string that encode_png passed to
// png_set_write_fn, so the PNG builds up in memory.
void append_to_string(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// The output is an in-memory string, so there is nothing to flush.
void flush_nothing(png_structp) {}

// libpng reports errors by longjmp, so nothing here owns anything that a
// jump would leak: the rows and the output are the caller's.
bool encode_png(const Picture& picture, std::vector<png_bytep>& rows, std::string& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // setjmp returns nonzero again when a later libpng call jumps back on error. That lands here,
    // where both structs are freed and the failure is reported.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, &out, append_to_string, flush_nothing);
    // A screen is mostly flat areas: fast compression is nearly as small.
    png_set_compression_level(png, 3);
    // 8 bits per channel and RGB color match Picture::rgb's three bytes a pixel.
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::optional<std::string> png_from_bitmap(std::string_view bitmap) {
    std::optional<Picture> picture = decode_bitmap(bitmap);
    if (!picture) return std::nullopt;
    // rows point into picture->rgb, which stays alive until encode_png returns.
    std::vector<png_bytep> rows(picture->height);
    for (std::uint32_t row = 0; row < picture->height; ++row)
        rows[row] = picture->rgb.data() + static_cast<std::size_t>(row) * picture->width * 3;
    std::string out;
    if (!encode_png(*picture, rows, out)) return std::nullopt;
    return out;
}

// A file that cannot be opened gives none. Otherwise the whole file is read into memory and
// decoded.
std::optional<std::string> png_from_bitmap_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return png_from_bitmap(bytes.str());
}

}  // namespace kestrel::station
