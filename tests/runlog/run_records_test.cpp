// SPDX-License-Identifier: MIT
// The records as their users read them: JSON both ways, and CSV.

#include <gtest/gtest.h>

#include <sstream>

#include "run_csv.h"
#include "run_json.h"

namespace kestrel::runlog {
namespace {

// Builds one record with every member set. The image description holds a comma and quotes, and the
// job holds a newline, so the CSV test sees each quoting case. The two errors show how lists are
// joined.
RunRecord a_record() {
    RunRecord run;
    run.id = 17;
    run.station = "line 2";
    run.programmer = {"10.77.0.5", "KX-1", "10.77.0.5"};
    run.image = {"a.kxi", "board, rev \"B\"", 0x00C0FFEE};
    run.image_number = 2;
    run.job = "multi\nline";
    // The serial's bytes are the characters of its text, 'S','N','1','0','0'. In JSON they become
    // lowercase hex pairs, "534e313030", while the other serial members stay plain numbers.
    run.serial = AllocatedSerial{"boards", 100, "SN100", {'S', 'N', '1', '0', '0'}, 0x1000};
    run.serial_written = true;
    run.started_utc_ms = 1797244118123;  // 2026-12-14T10:28:38.123Z
    run.ended_utc_ms = 1797244119000;
    run.result = Result::fail;
    run.errors = {{-5, "first"}, {-6, "second"}};
    run.last_error_code = -6;
    run.last_error_address = 0x1234;
    return run;
}

// Key names follow the members, with two kinds of time: started_utc is ISO text with milliseconds
// and ended_utc_ms is the raw count. The CRC stays a number and the result is upper-case text.
TEST(RunRecordsTest, JsonCarriesEveryMemberUnderItsOwnName) {
    const auto json = to_json(a_record());
    EXPECT_EQ(json["id"], 17);
    EXPECT_EQ(json["programmer"]["name"], "KX-1");
    EXPECT_EQ(json["image"]["pseudo_crc"], 0x00C0FFEE);
    EXPECT_EQ(json["serial"]["bytes"], "534e313030");
    EXPECT_EQ(json["serial"]["target_address"], 0x1000);
    EXPECT_EQ(json["started_utc"], "2026-12-14T10:28:38.123Z");
    EXPECT_EQ(json["ended_utc_ms"], 1797244119000);
    EXPECT_EQ(json["result"], "FAIL");
    EXPECT_EQ(json["errors"][1]["text"], "second");
    // A record that never ended and never got a serial writes null for both. Zero is still a real
    // start time and formats as the epoch.
    RunRecord unfinished;
    unfinished.started_utc_ms = 0;
    EXPECT_TRUE(to_json(unfinished)["ended_utc"].is_null());
    EXPECT_TRUE(to_json(unfinished)["serial"].is_null());
    EXPECT_EQ(to_json(unfinished)["started_utc"], "1970-01-01T00:00:00.000Z");
}

TEST(RunRecordsTest, CallersDocumentsReadBack) {
    // Members left out of a caller's document take defaults, so a missing address reads back as
    // empty. A pseudo CRC at the top of the unsigned 32-bit range is accepted.
    const RunStart start = run_start_from_json(nlohmann::json::parse(
        R"({"programmer": {"port": "USB1", "name": "KX"}, "image": {"description": "d", "pseudo_crc": 4294967295},
            "image_number": 4, "job": "j"})"));
    EXPECT_EQ(start.programmer.port, "USB1");
    EXPECT_EQ(start.programmer.address, "");
    EXPECT_EQ(start.image.pseudo_crc, 0xFFFFFFFFu);
    EXPECT_EQ(start.image_number, 4);

    const RunEnd end = run_end_from_json(nlohmann::json::parse(
        R"({"result": "timeout", "errors": [{"code": -3, "text": "late"}], "metrics_json": {"a": 1}})"));
    EXPECT_EQ(end.result, Result::timeout);
    ASSERT_EQ(end.errors.size(), 1u);
    EXPECT_EQ(end.errors[0].code, -3);
    // A metrics object is stored as its compact JSON text, with the spaces of the source dropped.
    EXPECT_EQ(end.metrics_json, R"({"a":1})");

    // Each bound may be ISO text or a millisecond number, and both end up as milliseconds.
    const RunFilter filter = run_filter_from_json(nlohmann::json::parse(
        R"({"since": "2026-12-14T10:28:38.123Z", "until": 1797244119000, "result": "PASS", "limit": 5,
            "newest_first": true})"));
    EXPECT_EQ(filter.since, 1797244118123);
    EXPECT_EQ(filter.until, 1797244119000);
    EXPECT_EQ(filter.result, Result::pass);
    EXPECT_EQ(filter.limit, 5u);
    EXPECT_TRUE(filter.newest_first);
    // A date with no time reads as midnight UTC of that day.
    EXPECT_EQ(run_filter_from_json(nlohmann::json::parse(R"({"since": "2026-12-14"})")).since, 1797206400000);
    EXPECT_EQ(parse_iso_utc("2026-12-14T10:28:38Z"), 1797244118000);
    // Formatting and parsing round-trip without losing the milliseconds.
    EXPECT_EQ(parse_iso_utc(iso_utc(1797244118123)), 1797244118123);
    // Refused: month 13, hour 25, any offset other than Z, another date order, and empty text.
    // Each comes back as an empty result, not an exception.
    for (const char* wrong : {"2026-13-01", "2026-12-14T25:00:00Z", "2026-12-14T10:28:38+02:00", "14.12.2026", ""})
        EXPECT_FALSE(parse_iso_utc(wrong)) << wrong;

    // The MAC base text is read into a 48-bit integer. With no step given, the step defaults to 1.
    // Writing the pool back gives mac_base as a number, not colon text.
    const PoolDefinition pool = pool_definition_from_json(nlohmann::json::parse(
        R"({"name": "macs", "first": 0, "last": 99, "encoding": "mac48", "mac_base": "02:00:00:00:10:00",
            "target_address": 256})"));
    EXPECT_EQ(pool.encoding, SerialEncoding::mac48);
    EXPECT_EQ(pool.mac_base, 0x020000001000ull);
    EXPECT_EQ(pool.step, 1u);
    EXPECT_EQ(to_json(pool)["mac_base"], 0x020000001000ull);
}

TEST(RunRecordsTest, DocumentsOfTheWrongShapeNameTheirFault) {
    // Each bad document must throw RunLogError, and its message must contain the offending key in
    // quotes. A top-level array is named by the word "object" instead.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"result": "maybe"})", "\"result\""},
        {R"({"result": "PASS", "errors": {}})", "\"errors\""},
        {R"({"result": "PASS", "last_error_code": "x"})", "\"last_error_code\""},
        {R"({"result": "PASS", "last_error_address": -1})", "\"last_error_address\""},
        {R"([1, 2])", "object"},
    };
    for (const auto& [text, named] : cases) {
        try {
            run_end_from_json(nlohmann::json::parse(text));
            ADD_FAILURE() << "accepted " << text;
        } catch (const RunLogError& error) {
            EXPECT_NE(std::string(error.what()).find(named), std::string::npos) << error.what();
        }
    }
    // Values beyond what a member can hold, unknown time text, unknown encodings and text that is
    // not JSON also throw RunLogError.
    EXPECT_THROW(run_start_from_json(nlohmann::json::parse(R"({"image_number": 3000000000})")), RunLogError);
    EXPECT_THROW(run_filter_from_json(nlohmann::json::parse(R"({"since": "yesterday"})")), RunLogError);
    EXPECT_THROW(pool_definition_from_json(nlohmann::json::parse(R"({"encoding": "u16"})")), RunLogError);
    EXPECT_THROW(parse_json_text("{not json"), RunLogError);
}

// Rows end in CRLF. Fields with a comma, quote or newline are wrapped in quotes, with inner quotes
// doubled and the newline kept. An untouched record still prints an 8-digit CRC, 0x-prefixed
// 8-digit address, "false" and STARTED, leaving ended_utc and interrupted_by empty.
TEST(RunRecordsTest, CsvQuotesWhatNeedsIt) {
    RunRecord started;
    started.id = 18;
    started.started_utc_ms = 1797244118123;
    std::ostringstream out;
    write_csv(out, {a_record(), started});
    const std::string expected =
        "id,station,port,programmer,address,image_file,image_description,image_crc,image_number,job,serial_pool,"
        "serial,serial_written,started_utc,ended_utc,result,errors,last_error_code,last_error_address,"
        "interrupted_by\r\n"
        "17,line 2,10.77.0.5,KX-1,10.77.0.5,a.kxi,\"board, rev \"\"B\"\"\",00C0FFEE,2,\"multi\nline\",boards,SN100,"
        "true,2026-12-14T10:28:38.123Z,2026-12-14T10:28:39.000Z,FAIL,-5: first; -6: second,-6,0x00001234,\r\n"
        "18,,,,,,,00000000,0,,,,false,2026-12-14T10:28:38.123Z,,STARTED,,0,0x00000000,\r\n";
    EXPECT_EQ(out.str(), expected);
}

}  // namespace
}  // namespace kestrel::runlog
