// SPDX-License-Identifier: MIT
// How a pool's numbers become the text shown and the bytes written, and which
// pools are refused when they are created.

#include <gtest/gtest.h>

#include "pool_rules.h"
#include "run_log.h"

namespace kestrel::runlog {
namespace {

// One table row: the pool settings that shape the output, a value, and the exact text and bytes
// that value must give.
struct EncodingCase {
    SerialEncoding encoding;
    std::string prefix;
    std::uint32_t width;
    std::uint64_t mac_base;
    std::uint64_t value;
    std::string text;
    std::vector<std::uint8_t> bytes;
};

// Text encodings write their text's characters as the bytes.
std::vector<std::uint8_t> ascii(const std::string& text) { return {text.begin(), text.end()}; }

// Pool named "p" with the given range. Tests change the other members only where a case needs
// them.
PoolDefinition pool_of(SerialEncoding encoding, std::uint64_t first, std::uint64_t last) {
    PoolDefinition pool;
    pool.name = "p";
    pool.encoding = encoding;
    pool.first = first;
    pool.last = last;
    return pool;
}

TEST(SerialEncodingTest, NumbersBecomeTheirTextAndBytes) {
    // The width zero-pads after the prefix, so 42 with width 6 gives SN-000042; width 0 pads
    // nothing. Hex is upper case. The integer encodings show decimal text and write bytes in the
    // stated order. mac48 adds the value to the base: 0x020000AB00FE + 2 = 0x020000AB0100, shown
    // in lowercase. The last case lands exactly on 0xFFFFFFFFFFFF.
    const std::vector<EncodingCase> cases{
        {SerialEncoding::decimal_text, "SN-", 6, 0, 42, "SN-000042", ascii("SN-000042")},
        {SerialEncoding::decimal_text, "", 0, 0, 1234567, "1234567", ascii("1234567")},
        {SerialEncoding::decimal_text, "", 3, 0, 0, "000", ascii("000")},
        {SerialEncoding::hex_text, "0x", 8, 0, 0xBEEF, "0x0000BEEF", ascii("0x0000BEEF")},
        {SerialEncoding::hex_text, "", 0, 0, 0xABCDEF12345ull, "ABCDEF12345", ascii("ABCDEF12345")},
        {SerialEncoding::u32_le, "", 0, 0, 0x12345678, "305419896", {0x78, 0x56, 0x34, 0x12}},
        {SerialEncoding::u32_be, "", 0, 0, 0x12345678, "305419896", {0x12, 0x34, 0x56, 0x78}},
        {SerialEncoding::u32_le, "", 0, 0, 0xFFFFFFFF, "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
        {SerialEncoding::u64_le, "", 0, 0, 0x0102030405060708ull, "72623859790382856",
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {SerialEncoding::u64_be, "", 0, 0, 0x0102030405060708ull, "72623859790382856",
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {SerialEncoding::u64_be, "", 0, 0, UINT64_MAX, "18446744073709551615",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {SerialEncoding::mac48, "", 0, 0x020000AB00FEull, 2, "02:00:00:ab:01:00", {0x02, 0x00, 0x00, 0xAB, 0x01, 0x00}},
        {SerialEncoding::mac48, "", 0, 0xFFFFFFFFFFF0ull, 15, "ff:ff:ff:ff:ff:ff", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const EncodingCase& c : cases) {
        // First and last are both the value, so the check sees exactly that value as the last one
        // reachable.
        PoolDefinition pool = pool_of(c.encoding, c.value, c.value);
        pool.prefix = c.prefix;
        pool.width = c.width;
        pool.mac_base = c.mac_base;
        // The target address must come through unchanged on the allocated serial.
        pool.target_address = 0x7F00;
        SCOPED_TRACE(encoding_text(c.encoding) + " " + std::to_string(c.value));
        EXPECT_NO_THROW(check_pool_definition(pool));
        const AllocatedSerial serial = encode_serial(pool, c.value);
        EXPECT_EQ(serial.text, c.text);
        EXPECT_EQ(serial.bytes, c.bytes);
        EXPECT_EQ(serial.value, c.value);
        EXPECT_EQ(serial.pool, "p");
        EXPECT_EQ(serial.target_address, 0x7F00u);
    }
}

// Each pool must throw a message containing its phrase. 0x100000000 is one past 32 bits, 1000
// needs four digits, and 0x100 needs three hex digits. 0xFFFFFFFFFFF0 + 0x10 reaches 2^48, and a
// base of 1<<48 is itself too wide. A zero step, last below first, and 0..UINT64_MAX are refused
// too; the last holds 2^64 numbers, one more than 64 bits can count.
TEST(SerialEncodingTest, PoolsWhoseNumbersCannotBeWrittenAreRefusedAtCreation) {
    struct Refused {
        PoolDefinition pool;
        std::string why;
    };
    std::vector<Refused> refused;
    refused.push_back({pool_of(SerialEncoding::u32_be, 0xFFFFFF00, 0x100000000ull), "does not fit 32 bits"});
    PoolDefinition narrow = pool_of(SerialEncoding::decimal_text, 1, 1000);
    narrow.width = 3;
    refused.push_back({narrow, "does not fit 3 digits"});
    PoolDefinition narrow_hex = pool_of(SerialEncoding::hex_text, 0, 0x100);
    narrow_hex.width = 2;
    refused.push_back({narrow_hex, "does not fit 2 digits"});
    PoolDefinition mac = pool_of(SerialEncoding::mac48, 0, 0x10);
    mac.mac_base = 0xFFFFFFFFFFF0ull;
    refused.push_back({mac, "does not fit 48 bits"});
    PoolDefinition wide_base = pool_of(SerialEncoding::mac48, 0, 1);
    wide_base.mac_base = 1ull << 48;
    refused.push_back({wide_base, "wider than 48 bits"});
    PoolDefinition no_step = pool_of(SerialEncoding::decimal_text, 0, 10);
    no_step.step = 0;
    refused.push_back({no_step, "step is 0"});
    refused.push_back({pool_of(SerialEncoding::decimal_text, 10, 9), "below its first"});
    refused.push_back({pool_of(SerialEncoding::u64_le, 0, UINT64_MAX), "more numbers than can be counted"});
    PoolDefinition unnamed = pool_of(SerialEncoding::decimal_text, 0, 1);
    unnamed.name.clear();
    refused.push_back({unnamed, "needs a name"});
    for (const Refused& r : refused) {
        try {
            check_pool_definition(r.pool);
            ADD_FAILURE() << "accepted: " << r.why;
        } catch (const RunLogError& error) {
            EXPECT_NE(std::string(error.what()).find(r.why), std::string::npos) << error.what();
        }
    }
}

// With step 0x100 the second number is 0x100000000, equal to last and past 32 bits, so the pool is
// refused. With step 0x200 the second would be 0x100000100, beyond last, so only the first number
// is reachable.
TEST(SerialEncodingTest, TheLastReachableNumberIsWhatMustFit) {
    // last lies past 32 bits; whether a number lands there depends on the step.
    PoolDefinition pool = pool_of(SerialEncoding::u32_le, 0xFFFFFF00, 0x100000000ull);
    pool.step = 0x100;
    EXPECT_THROW(check_pool_definition(pool), RunLogError);
    pool.step = 0x200;
    EXPECT_NO_THROW(check_pool_definition(pool));
    EXPECT_EQ(pool_count(pool), 1u);
}

// Every result round-trips through its text, and lower case is accepted, but near misses such as
// "passed" are not. Encoding names round-trip in their lower-case spelling, MAC48 also reads, and
// an unknown name gives an empty result.
TEST(SerialEncodingTest, TextsReadBackCaseInsensitively) {
    for (Result result : {Result::started, Result::pass, Result::fail, Result::error, Result::timeout, Result::lost,
                          Result::interrupted})
        EXPECT_EQ(result_from_text(result_text(result)), result);
    EXPECT_EQ(result_from_text("pass"), Result::pass);
    EXPECT_FALSE(result_from_text("passed"));
    for (const char* text : {"decimal", "hex", "u32le", "u32be", "u64le", "u64be", "mac48"})
        EXPECT_EQ(encoding_text(*encoding_from_text(text)), text);
    EXPECT_EQ(encoding_from_text("MAC48"), SerialEncoding::mac48);
    EXPECT_FALSE(encoding_from_text("u16le"));
}

}  // namespace
}  // namespace kestrel::runlog
