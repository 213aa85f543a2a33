// The libraries the program loads when it first needs them: the real libcurl and
// libarchive tables fill completely, and a library or a function that is not there is
// an error naming it (what a user without libcurl4 would read in the log).
#include "base/system_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/curl_api.hpp"
#include "base/error.hpp"
#include "tuf/archive_api.hpp"

namespace merrowfen::base {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

TEST(SystemLibrary, TheTablesOfLibcurlAndLibarchiveAreComplete) {
    const CurlApi& curl = libcurl();
#define MERROWFEN_EXPECT_LOADED(name) EXPECT_NE(curl.name, nullptr) << #name;
    MERROWFEN_CURL_FUNCTIONS(MERROWFEN_EXPECT_LOADED)
#undef MERROWFEN_EXPECT_LOADED
    const tuf::ArchiveApi& archive = tuf::libarchive();
#define MERROWFEN_EXPECT_LOADED(name) EXPECT_NE(archive.name, nullptr) << #name;
    MERROWFEN_ARCHIVE_FUNCTIONS(MERROWFEN_EXPECT_LOADED)
#undef MERROWFEN_EXPECT_LOADED
    // The loaded functions are the working library, not just addresses.
    EXPECT_STREQ(curl.easy_strerror(CURLE_OK), "No error");
    EXPECT_EQ(&libcurl(), &curl);  // loaded once
}

TEST(SystemLibrary, AMissingLibraryOrFunctionIsAnErrorNamingIt) {
    try {
        open_system_library("libmerrowfen-absent.so.1");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), AllOf(HasSubstr("cannot load the system library "
                                              "libmerrowfen-absent.so.1"),
                                    HasSubstr("No such file")));
    }
    const SystemLibrary curl = open_system_library("libcurl.so.4");
    try {
        curl.symbol("curl_no_such_function");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("libcurl.so.4 has no curl_no_such_function"));
    }
}

}  // namespace
}  // namespace merrowfen::base
