// Preloaded into a script under test to move its wall clock as an NTP step moves a
// machine's: the whole seconds in the file named by WALL_CLOCK_SHIFT_FILE are added to
// every reading of the wall clock (gettimeofday, time, clock_gettime of the real-time
// clocks), read anew each time, so a test moves the clock while the script runs. The
// clocks since boot stay as they are. The machine's own clock is everyone's: a test may
// not set it.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

long shift_seconds() {
    const char* file = std::getenv("WALL_CLOCK_SHIFT_FILE");
    if (!file) return 0;
    std::FILE* f = std::fopen(file, "r");
    if (!f) return 0;
    long seconds = 0;
    if (std::fscanf(f, "%ld", &seconds) != 1) seconds = 0;
    std::fclose(f);
    return seconds;
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    static const auto next = real<int (*)(struct timeval*, void*)>("gettimeofday");
    const int rc = next(tv, tz);
    if (rc == 0 && tv) tv->tv_sec += shift_seconds();
    return rc;
}

time_t time(time_t* out) noexcept {
    static const auto next = real<time_t (*)(time_t*)>("time");
    const time_t now = next(nullptr) + shift_seconds();
    if (out) *out = now;
    return now;
}

int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
    static const auto next = real<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    const int rc = next(clock, ts);
    if (rc == 0 && ts && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        ts->tv_sec += shift_seconds();
    return rc;
}

}  // extern "C"
