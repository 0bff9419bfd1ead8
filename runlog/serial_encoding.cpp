// SPDX-License-Identifier: MIT
#include <cstdio>
#include <limits>
#include <string>

#include "pool_rules.h"

namespace kestrel::runlog {

namespace {

// All 48 bits set, the largest value a six-octet address holds: 281474976710655.
constexpr std::uint64_t mac48_max = (std::uint64_t{1} << 48) - 1;
// Counts and indexes are stored as signed 64-bit integers in both storages.
constexpr std::uint64_t max_count = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Formats without leading zeros, with hex in upper case, so 255 gives "FF" or "255". The 24 bytes
// hold the 20 decimal digits of the largest 64-bit value plus the terminator.
std::string digits(SerialEncoding encoding, std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, encoding == SerialEncoding::hex_text ? "%llX" : "%llu",
                  static_cast<unsigned long long>(value));
    return buffer;
}

// Keeps the low `size` bytes of value, least significant first unless big_endian. For example
// 0x01020304 with size 4 gives 04 03 02 01, or 01 02 03 04 big-endian.
std::vector<std::uint8_t> integer_bytes(std::uint64_t value, unsigned size, bool big_endian) {
    std::vector<std::uint8_t> bytes(size);
    for (unsigned i = 0; i < size; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * i));
        bytes[big_endian ? size - 1 - i : i] = byte;
    }
    return bytes;
}

// Joins lower-case hex octets with colons, as in "02:00:00:00:00:05". Each part needs at most
// ":xx" plus the terminator, which is four bytes.
std::string mac_text(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", bytes[i]);
        text += part;
    }
    return text;
}

[[noreturn]] void refuse(const PoolDefinition& pool, const std::string& why) {
    throw RunLogError("the serial pool \"" + pool.name + "\" cannot be created: " + why);
}

}  // namespace

// Counts first, first+step, and so on up to last. First 100, last 110 and step 3 give 10 / 3 = 3
// steps, so 4 numbers: 100, 103, 106 and 109. An empty or stepless pool counts 0, and a count that
// would not fit signed 64 bits is held at max_count.
std::uint64_t pool_count(const PoolDefinition& pool) {
    if (pool.step == 0 || pool.last < pool.first) return 0;
    const std::uint64_t steps = (pool.last - pool.first) / pool.step;
    return steps >= max_count ? max_count : steps + 1;
}

// Unchecked: callers keep index below pool_count, and there the result cannot pass last.
std::uint64_t pool_value(const PoolDefinition& pool, std::uint64_t index) {
    return pool.first + index * pool.step;
}

void check_pool_definition(const PoolDefinition& pool) {
    if (pool.name.empty()) throw RunLogError("a serial pool needs a name");
    if (pool.step == 0) refuse(pool, "its step is 0");
    if (pool.last < pool.first) refuse(pool, "its last number is below its first");
    // Refusing here means a created pool's count is never clamped by pool_count.
    if ((pool.last - pool.first) / pool.step >= max_count) refuse(pool, "it holds more numbers than can be counted");
    // After the checks above, step is non-zero and the count is exact and at least 1. So this is
    // the last number actually handed out: 109, not 110, in the pool_count example.
    const std::uint64_t largest = pool_value(pool, pool_count(pool) - 1);
    const auto too_large = [&](const std::string& room) {
        refuse(pool, "its number " + std::to_string(largest) + " does not fit " + room);
    };
    switch (pool.encoding) {
    case SerialEncoding::decimal_text:
    case SerialEncoding::hex_text:
        // 20 digits hold any 64-bit value in decimal. A width of 0 means no padding and no digit
        // limit.
        if (pool.width > 20) refuse(pool, "a width above 20 digits");
        // Width 4 with a largest number of 12345, which has 5 digits, is refused.
        if (pool.width > 0 && digits(pool.encoding, largest).size() > pool.width)
            too_large(std::to_string(pool.width) + " digits");
        break;
    case SerialEncoding::u32_le:
    case SerialEncoding::u32_be:
        if (largest > std::numeric_limits<std::uint32_t>::max()) too_large("32 bits");
        break;
    case SerialEncoding::u64_le:
    case SerialEncoding::u64_be:
        // Any 64-bit value fits eight bytes.
        break;
    case SerialEncoding::mac48:
        if (pool.mac_base > mac48_max) refuse(pool, "its base address is wider than 48 bits");
        // Written as a subtraction so the check itself cannot overflow; base plus largest must
        // stay at or below mac48_max.
        if (largest > mac48_max - pool.mac_base) too_large("48 bits once added to the base address");
        break;
    }
}

// Text encodings give the padded text and store its characters as the bytes: prefix "SN", width 6,
// decimal and value 42 give "SN000042". Integer encodings keep the value in decimal as their text.
AllocatedSerial encode_serial(const PoolDefinition& pool, std::uint64_t value) {
    AllocatedSerial serial;
    serial.pool = pool.name;
    serial.value = value;
    serial.target_address = pool.target_address;
    switch (pool.encoding) {
    case SerialEncoding::decimal_text:
    case SerialEncoding::hex_text: {
        std::string number = digits(pool.encoding, value);
        // Padding only lengthens; a number longer than width is kept whole.
        if (number.size() < pool.width) number.insert(0, pool.width - number.size(), '0');
        serial.text = pool.prefix + number;
        serial.bytes.assign(serial.text.begin(), serial.text.end());
        break;
    }
    case SerialEncoding::u32_le:
    case SerialEncoding::u32_be:
        // Checked again because the value comes from the caller and is not limited to a pool that
        // passed check_pool_definition.
        if (value > std::numeric_limits<std::uint32_t>::max())
            throw RunLogError("the serial number " + std::to_string(value) + " does not fit 32 bits");
        serial.text = std::to_string(value);
        serial.bytes = integer_bytes(value, 4, pool.encoding == SerialEncoding::u32_be);
        break;
    case SerialEncoding::u64_le:
    case SerialEncoding::u64_be:
        serial.text = std::to_string(value);
        serial.bytes = integer_bytes(value, 8, pool.encoding == SerialEncoding::u64_be);
        break;
    case SerialEncoding::mac48:
        // The value is an offset past mac_base: base 0x020000000000 and value 5 give the bytes 02
        // 00 00 00 00 05.
        if (pool.mac_base > mac48_max || value > mac48_max - pool.mac_base)
            throw RunLogError("the address " + std::to_string(value) + " past the base does not fit 48 bits");
        // On the wire, and so in the target's memory, the first octet comes first.
        serial.bytes = integer_bytes(pool.mac_base + value, 6, true);
        // Built from the bytes, so the text always matches what is written.
        serial.text = mac_text(serial.bytes);
        break;
    }
    return serial;
}

}  // namespace kestrel::runlog
