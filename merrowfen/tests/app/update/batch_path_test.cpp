// Paths as the batch file holds them: a table of what cmd would read otherwise.
#include "app/update/batch_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tuf/errors.hpp"

namespace merrowfen::app {
namespace {

TEST(WindowsBatch, EscapedPathTable) {
    struct Case {
        std::string path;
        std::string escaped;
    };
    const Case cases[] = {
        {"C:\\Program Files\\Merrowfen", "C:\\Program Files\\Merrowfen"},
        {"C:\\Program Files (x86)\\Merrowfen", "C:\\Program Files (x86)\\Merrowfen"},
        {"C:\\Users\\J\xc3\xbcrgen\\\xe6\x97\xa5\xe6\x9c\xac",
         "C:\\Users\\J\xc3\xbcrgen\\\xe6\x97\xa5\xe6\x9c\xac"},  // UTF-8 bytes unchanged
        {"C:\\100%", "C:\\100%%"},
        {"C:\\%PATH%\\%~f0", "C:\\%%PATH%%\\%%~f0"},
        {"C:\\%%", "C:\\%%%%"},
        {"C:\\a!x!b", "C:\\a!x!b"},          // delayed expansion is off
        {"C:\\a&b|c<d>e", "C:\\a&b|c<d>e"},  // literal between quotes
        {"C:\\x^y^^z", "C:\\x^y^^z"},
        {"C:\\(1) ;,=@", "C:\\(1) ;,=@"},
        {"C:/Program Files/Merrowfen", "C:\\Program Files\\Merrowfen"},
        {"C:\\Merrowfen\\", "C:\\Merrowfen"},  // robocopy would take \" for a quote
        {"C:\\Merrowfen\\\\", "C:\\Merrowfen"},
        {"C:\\", "C:\\."},
        {"C:", "C:"},
        {"\\", "\\."},
        {"\\\\server\\share\\", "\\\\server\\share"},
        {"relative dir", "relative dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(batch_escaped_path(c.path), c.escaped) << c.path;

    for (const std::string& bad :
         {std::string(), std::string("C:\\a\"b"), std::string("C:\\a\nb"), std::string("C:\\a\rb"),
          std::string("C:\\a\tb"), std::string("C:\\a\0b", 6)})
        EXPECT_THROW(batch_escaped_path(bad), tuf::FormatError) << bad;
}

}  // namespace
}  // namespace merrowfen::app
