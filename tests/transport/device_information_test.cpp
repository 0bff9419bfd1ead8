// SPDX-License-Identifier: MIT
#include "transport/device_information.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestrel::transport::DeviceInformation;
using kestrel::transport::duration_text;
using kestrel::transport::parse_device_information_reply;

// Below a day the text is hours and minutes, with leftover seconds dropped, so 59 gives 00h00m.
// From a day on it is days and hours, and from a week weeks and days. For 4294967295: 7101 weeks
// are 4294684800 seconds, which leaves 282495, or 3 whole days. The week count grows past two
// digits.
TEST(DurationText, WritesTheTwoLargestUnits) {
    struct Case {
        std::uint32_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "00h00m"},          {59, "00h00m"},         {300, "00h05m"},        {3600, "01h00m"},
        {86399, "23h59m"},      {86400, "01d00h"},      {90061, "01d01h"},      {3 * 86400 + 4 * 3600, "03d04h"},
        {604800, "07d00h"},     {691200, "01w01d"},     {6048000, "10w00d"},    {4294967295U, "7101w03d"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

struct ParseCase {
    const char* name;
    std::string reply;
    DeviceInformation expected;
};

// record fills a DeviceInformation in the order the reply lists its words, so each case below
// reads left to right like its reply.
DeviceInformation record(std::int32_t model, std::string name, std::string text_4, std::uint8_t byte_5,
                         std::uint8_t byte_6, std::string text_7, std::string text_8, std::string revision,
                         std::string mac, std::string first, std::string second, std::string text_13,
                         std::string text_14, std::string tail) {
    DeviceInformation r;
    r.model_code = model;
    r.device_name = std::move(name);
    r.text_4 = std::move(text_4);
    r.byte_5 = byte_5;
    r.byte_6 = byte_6;
    r.text_7 = std::move(text_7);
    r.text_8 = std::move(text_8);
    r.revision = std::move(revision);
    r.mac_address = std::move(mac);
    r.first_duration = std::move(first);
    r.second_duration = std::move(second);
    r.text_13 = std::move(text_13);
    r.text_14 = std::move(text_14);
    r.tail = std::move(tail);
    return r;
}

// The words after the K&X mark fill the record in order, and the tail keeps any commas. Missing
// text stays empty, and missing or non-numeric durations read "--h--m". Byte words keep their low
// eight bits: 258 gives 2 and 511 gives 255. A non-numeric model gives 255. A non-numeric byte 5
// zeroes both bytes and moves each later word up one field. Model 0 stops after the revision,
// which defaults to "Rev. B". With three or fewer words, the last one lands in text_8.
TEST(DeviceInformationReply, ParsesEveryShapeOfReply) {
    const ParseCase cases[] = {
        {"full reply with a tail holding commas",
         "K&X,13,Kestrel One,SAP,1,2,A,B,Rev. C,02:4B:58:00:00:01,3600,90061,t13,t14,tail,with,commas",
         record(13, "Kestrel One", "SAP", 1, 2, "A", "B", "Rev. C", "02:4B:58:00:00:01", "01h00m", "01d01h", "t13",
                "t14", "tail,with,commas")},
        {"eight words, no comma after the eighth", "K&X,5,N,T4,7,8,T7,T8",
         record(5, "N", "T4", 7, 8, "T7", "T8", "", "", "--h--m", "--h--m", "", "", "")},
        {"bytes keep their low eight bits", "K&X,5,N,T4,258,511,T7,T8",
         record(5, "N", "T4", 2, 255, "T7", "T8", "", "", "--h--m", "--h--m", "", "", "")},
        {"durations that are not numbers", "K&X,14,N,T4,1,2,T7,T8,R,M,soon,-5,a,b,",
         record(14, "N", "T4", 1, 2, "T7", "T8", "R", "M", "--h--m", "--h--m", "a", "b", "")},
        {"model word not a number", "K&X,abc,N,T4,1,2,T7,T8",
         record(255, "N", "T4", 1, 2, "T7", "T8", "", "", "--h--m", "--h--m", "", "", "")},
        {"byte 5 not a number shifts the later words by one", "K&X,5,N,T4,x,9,T7,T8",
         record(5, "N", "T4", 0, 0, "9", "T7", "", "", "--h--m", "--h--m", "", "", "T8")},
        {"model 0 ends after its revision", "K&X,0,N,T4,1,2,T7,T8,Rev. A",
         record(0, "N", "T4", 1, 2, "T7", "T8", "Rev. A", "", "--h--m", "--h--m", "", "", "")},
        {"model 0 without a revision word", "K&X,0,N,T4,1,2,T7,T8",
         record(0, "N", "T4", 1, 2, "T7", "T8", "Rev. B", "", "--h--m", "--h--m", "", "", "")},
        {"model 0 takes the revision up to the next comma", "K&X,0,N,T4,1,2,T7,T8,R,extra",
         record(0, "N", "T4", 1, 2, "T7", "T8", "R", "", "--h--m", "--h--m", "", "", "")},
        {"only the mark", "K&X",
         record(255, "", "", 0, 0, "", "K&X", "", "", "--h--m", "--h--m", "", "", "")},
        {"mark and model", "K&X,5",
         record(255, "", "", 0, 0, "", "5", "", "", "--h--m", "--h--m", "", "", "")},
        {"three words", "K&X,5,name",
         record(5, "", "", 0, 0, "", "name", "", "", "--h--m", "--h--m", "", "", "")},
    };
    // With a null query, nothing outside the reply is consulted.
    for (const auto& c : cases) {
        DeviceInformation parsed;
        parse_device_information_reply(c.reply, parsed, nullptr);
        EXPECT_EQ(parsed, c.expected) << c.name;
    }
}

// The reply must begin with "K&X" exactly, in upper case. Each of these leaves every field as it
// was before the call.
TEST(DeviceInformationReply, ReplyWithoutTheMarkLeavesTheRecordAsItWas) {
    DeviceInformation parsed;
    parsed.device_name = "kept";
    parsed.model_code = 7;
    const DeviceInformation before = parsed;
    for (const char* reply : {"", "K&", "KX&,5,N,T4,1,2,T7,T8", "k&x,5,N"}) {
        parse_device_information_reply(reply, parsed, nullptr);
        EXPECT_EQ(parsed, before) << reply;
    }
}

// The prefix is 34 characters long, so the tail keeps 255 − 34 = 221 of the 400 characters.
TEST(DeviceInformationReply, OnlyTheFirst255CharactersCount) {
    const std::string reply = "K&X,13,N,T4,1,2,T7,T8,R,M,0,0,a,b," + std::string(400, 't');
    DeviceInformation parsed;
    parse_device_information_reply(reply, parsed, nullptr);
    EXPECT_EQ(parsed.tail, std::string(255 - 34, 't'));
}

// When the model is 0, each callback in the query fills its field, and the text is taken as
// returned. "--h:--m" is not reshaped into the "--h--m" form. For any other model the query is
// ignored.
TEST(DeviceInformationReply, Model0AsksTheProgrammerForTheFieldsItLeftOut) {
    kestrel::transport::MissingFieldQuery query;
    query.text_14 = [] { return std::string("HCS08"); };
    query.mac_address = [] { return std::string("02:4B:58:00:00:07"); };
    query.first_duration = [] { return std::string("01h00m"); };
    query.second_duration = [] { return std::string("--h:--m"); };
    DeviceInformation parsed;
    parse_device_information_reply("K&X,0,N,T4,1,2,T7,T8,R", parsed, &query);
    EXPECT_EQ(parsed.text_14, "HCS08");
    EXPECT_EQ(parsed.mac_address, "02:4B:58:00:00:07");
    EXPECT_EQ(parsed.first_duration, "01h00m");
    EXPECT_EQ(parsed.second_duration, "--h:--m");

    DeviceInformation other_model;
    parse_device_information_reply("K&X,5,N,T4,1,2,T7,T8", other_model, &query);
    EXPECT_EQ(other_model.text_14, "") << "only model 0 asks";
}

}  // namespace
