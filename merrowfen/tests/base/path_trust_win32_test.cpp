// The program's folder in %PROGRAMDATA%: made with an access list of its own, and refused
// when it was made first by someone who left it writable for others.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_trust.hpp"
#include "base/win32.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::base {
namespace {

using ::testing::HasSubstr;

std::string access_list(const std::filesystem::path& dir) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    EXPECT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    std::string out = text ? win32::utf8(text) : "";
    ::LocalFree(text);
    ::LocalFree(descriptor);
    return out;
}

TEST(MakePrivateDirectory, MadeForTheMachineAndThisAccountOnlyAndRefusedWhenOthersMayWrite) {
    test::TempDir temp;
    const auto dir = temp / "ProgramData" / "Merrowfen";
    EXPECT_EQ(make_private_directory(dir), std::nullopt);
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_THAT(access_list(dir), ::testing::Not(HasSubstr(";;;WD)"))) << access_list(dir);
    EXPECT_EQ(make_private_directory(dir), std::nullopt);  // ours: used as it is

    // Made first by another user, for everyone.
    const auto planted = temp / "ProgramData" / "Planted";
    PSECURITY_DESCRIPTOR open = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, open, FALSE};
    ASSERT_TRUE(::CreateDirectoryW(planted.c_str(), &attributes));
    ::LocalFree(open);
    // wine keeps an access list only as far as its Unix modes can say it, and gives no
    // account but the owner write access on a folder it makes: there the refusal is for a
    // real Windows machine to show.
    const std::string planted_list = access_list(planted);
    if (planted_list.find(";FA;;;WD)") == std::string::npos &&
        planted_list.find(";0x1301ff;;;WD)") == std::string::npos)
        GTEST_SKIP() << "the open access list was not kept: " << planted_list;
    const auto problem = make_private_directory(planted);
    ASSERT_TRUE(problem) << access_list(planted);
    EXPECT_THAT(*problem, HasSubstr("Planted may be written by the account S-1-1-0"));
}

}  // namespace
}  // namespace merrowfen::base
