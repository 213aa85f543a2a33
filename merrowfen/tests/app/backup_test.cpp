#include "app/backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/shell_words.hpp"
#include "base/text.hpp"

namespace merrowfen::app {
namespace {

TEST(ResticBinary, PerPlatform) {
    EXPECT_EQ(restic_binary(Os::Linux), "./merrowfen_linux_64");
    EXPECT_EQ(restic_binary(Os::Windows), ".\\merrowfen_windows_64.exe");
    EXPECT_EQ(restic_binary(Os::Mac), std::nullopt);
}

}  // namespace
}  // namespace merrowfen::app

namespace merrowfen::app {
namespace {

enum class Read { Skipped, Text, Message, Fails };

TEST(ReadToolMessage, OneLineAsTheRunReadsIt) {
    const std::string deep_valid =
        R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::string deep_invalid = std::string(100000, '[');
    const struct {
        std::string raw;
        Read result;
    } CASES[] = {
        {"  \t ", Read::Skipped},    {R"(  {"message_type":"status"}  )", Read::Message},
        {"Kein JSON {", Read::Text}, {deep_invalid, Read::Text},  // not JSON, however deep it looks
        {deep_valid, Read::Fails},  // valid, but too deep to echo safely
        {"42", Read::Fails},         {"\xff\xfe", Read::Fails},
    };
    for (const auto& c : CASES) {
        const auto label = c.raw.substr(0, 40);
        if (c.result == Read::Fails) {
            EXPECT_THROW(read_tool_message(c.raw), base::Error) << label;
            continue;
        }
        const auto line = read_tool_message(c.raw);
        EXPECT_EQ(line.has_value(), c.result != Read::Skipped) << label;
        if (!line) continue;
        EXPECT_EQ(line->text, std::string(base::trim(c.raw))) << label;
        EXPECT_EQ(line->message.has_value(), c.result == Read::Message) << label;
    }
}

}  // namespace
}  // namespace merrowfen::app
