#include <windows.h>

#include <chrono>

#include "base/clock.hpp"

namespace merrowfen::base {

namespace {

using QueryTime = VOID(WINAPI*)(PULONGLONG);

// QueryInterruptTime is in KernelBase from Windows 10 on and in no import library the
// cross build links; without it no suspend is seen (the runs then start at once).
QueryTime interrupt_time_function() {
    const HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
    if (!kernelbase) return nullptr;
    const FARPROC found = ::GetProcAddress(kernelbase, "QueryInterruptTime");
    // NOLINTNEXTLINE(bugprone-casting-through-void): GetProcAddress hands out one type
    return reinterpret_cast<QueryTime>(reinterpret_cast<void*>(found));
}

}  // namespace

TimePoint::duration machine_time_asleep() {
    static const QueryTime query_interrupt_time = interrupt_time_function();
    if (!query_interrupt_time) return {};
    // Both in 100 ns since boot; the unbiased one stops while the machine sleeps or
    // hibernates, and neither moves when the wall clock is set.
    ULONGLONG with_sleep = 0;
    ULONGLONG without_sleep = 0;
    query_interrupt_time(&with_sleep);
    ::QueryUnbiasedInterruptTime(&without_sleep);
    using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
    const ULONGLONG asleep = with_sleep > without_sleep ? with_sleep - without_sleep : 0;
    return std::chrono::duration_cast<TimePoint::duration>(Ticks(static_cast<long long>(asleep)));
}

}  // namespace merrowfen::base
