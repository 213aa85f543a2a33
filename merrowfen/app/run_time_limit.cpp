#include "app/run_time_limit.hpp"

#include <chrono>
#include <sstream>

namespace merrowfen::app {

namespace {

// As long as a stop of the program gives restic: time enough to remove its lock.
constexpr auto TIME_LIMIT_GRACE = std::chrono::seconds(30);

}  // namespace

base::ProcessSpec with_run_time_limit(base::ProcessSpec spec, const Json& repo) {
    if (const auto limit = run_time_limit(repo)) {
        spec.time_limit = *limit;
        spec.time_limit_grace = TIME_LIMIT_GRACE;
    }
    return spec;
}

std::string run_time_limit_text(const Json& repo) {
    std::ostringstream minutes;
    minutes << repo.value("RUN_TIMEOUT", Json()).get<double>();
    return "nach RUN_TIMEOUT von " + minutes.str() + " Minuten abgebrochen";
}

}  // namespace merrowfen::app
