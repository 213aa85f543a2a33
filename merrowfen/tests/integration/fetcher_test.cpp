// The curl fetcher against a server that answers slowly on purpose: an error page whose
// body never ends is not read, a transfer that is just fast enough to pass the low-speed
// test still ends at its time limit, and a stop ends a transfer at once.
#include "tuf/fetcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "integration/test_servers.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(TransferTimeLimit, GrowsWithWhatMayBeFetched) {
    tuf::CurlFetcherOptions options;  // 30 s and 64 KiB/s
    const struct {
        std::uint64_t max_length;
        long long ms;
    } CASES[] = {
        {0, 30'000},
        {16384, 30'250},                           // a timestamp: seconds
        {64 * 1024 * 100, 130'000},                // 6.4 MiB: 100 s more
        {~std::uint64_t{0}, 30'000 + 86'400'000},  // capped at a day, no overflow
    };
    for (const auto& c : CASES)
        EXPECT_EQ(tuf::transfer_time_limit_ms(options, c.max_length), c.ms) << c.max_length;
}

struct SlowFetch : ::testing::Test {
    tuf::CurlFetcherOptions options;
    SlowFetch() {
        // Generous for the low-speed test, which the trickle passes anyway.
        options.low_speed_bytes_per_second = 1;
        options.low_speed_seconds = 600;
        options.allow_plain_http = true;  // the slow server speaks plain http
    }
    long fetch(SlowServer& server, const std::function<void(std::string_view)>& sink = {}) {
        tuf::CurlFetcher fetcher(options);
        return fetcher.fetch(
            server.url("metadata/timestamp.json"), 1 << 20, sink ? sink : [](std::string_view) {});
    }
};

// The program's own fetcher speaks only https: an answer over plain http could come
// from anyone on the way. The server is never even asked.
TEST_F(SlowFetch, PlainHttpIsRefusedUnlessAsked) {
    SlowServer server("trickle-404", "timestamp.json");
    tuf::CurlFetcher fetcher;
    try {
        fetcher.fetch(server.url("metadata/timestamp.json"), 1 << 20, [](std::string_view) {});
        ADD_FAILURE() << "fetched over http";
    } catch (const tuf::FetchError& e) {
        EXPECT_THAT(e.what(), HasSubstr("refused, updates are fetched only over https"));
        EXPECT_FALSE(e.unreachable());
    }
}

TEST_F(SlowFetch, AnErrorPageIsNotReadOnlyItsStatus) {
    SlowServer server("trickle-404", "timestamp.json");
    EXPECT_EQ(fetch(server), 404);
}

TEST_F(SlowFetch, ATransferEndsAtItsTimeLimitHoweverItTrickles) {
    SlowServer server("trickle-200", "timestamp.json");
    options.total_time_base_seconds = 1;
    options.min_average_bytes_per_second = 1 << 20;  // 1 MB may take one second more
    try {
        fetch(server);
        ADD_FAILURE() << "the trickle was read to its end";
    } catch (const tuf::FetchError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Timeout"));
    }
}

// curl's own text of a failure comes with every message, as it does in the mail's.
TEST_F(SlowFetch, AnErrorStatusKeepsCurlsText) {
    SlowServer server("trickle-500", "timestamp.json");
    try {
        fetch(server);
        ADD_FAILURE() << "a 500 was taken for an answer";
    } catch (const tuf::FetchError& e) {
        EXPECT_THAT(e.what(), MatchesRegex(".*timestamp\\.json: HTTP status 500 \\(.+\\)"));
        EXPECT_FALSE(e.unreachable());
    }
}

TEST_F(SlowFetch, ABodyTooLongKeepsCurlsText) {
    SlowServer server("trickle-200", "timestamp.json");
    tuf::CurlFetcher fetcher(options);
    try {
        fetcher.fetch(server.url("metadata/timestamp.json"), 10, [](std::string_view) {});
        ADD_FAILURE() << "more than the limit was read";
    } catch (const tuf::FetchError& e) {
        EXPECT_THAT(e.what(), MatchesRegex(".*timestamp\\.json sent more than the 10 bytes "
                                           "allowed \\(.+\\)"));
    }
}

TEST_F(SlowFetch, AStopEndsATransferAtOnce) {
    SlowServer server("trickle-200", "timestamp.json");
    std::stop_source stop;
    options.stop = stop.get_token();
    EXPECT_THROW(fetch(server, [&](std::string_view) { stop.request_stop(); }), base::Stopping);
    EXPECT_THROW(fetch(server), base::Stopping) << "nor does a new one begin";
}

}  // namespace
}  // namespace merrowfen::test
