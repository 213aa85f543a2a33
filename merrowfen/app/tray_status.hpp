// tray_status.hpp — what the tray icon shows with MERROWFEN_TRAY_STATUS=1: its colour is
// the worst state over all repositories (red: a last run failed; orange: restic's status
// 3 or overdue; blue: a backup runs; green: all well or none ran yet), its title names
// the state and each repository that is not green with its last result and how long ago.
// The state → view part is pure; TrayStatus keeps the repositories' states (any thread),
// hands every change and, once a minute, the view anew to the tray, which must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/status_file.hpp"

namespace merrowfen::app {

using WallTime = std::chrono::system_clock::time_point;

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb TRAY_RED{200, 0, 0};
inline constexpr Rgb TRAY_ORANGE{230, 140, 0};
inline constexpr Rgb TRAY_BLUE{0, 90, 200};
inline constexpr Rgb TRAY_GREEN{0, 128, 0};  // the icon's colour without the setting

// The notification icon's tip on Windows holds 127 UTF-16 units and its end.
inline constexpr std::size_t WINDOWS_TIP_UNITS = 127;
inline constexpr auto TRAY_REFRESH = std::chrono::minutes(1);

enum class LastResult { None, Succeeded, Incomplete, Failed };

// Succeeded: a summary and status 0; Incomplete: restic's status 3 (some files could not
// be read, the snapshot was made); anything else failed.
LastResult last_result(const RunOutcome& run);

struct RepositoryTrayState {
    std::string name;
    LastResult last = LastResult::None;
    WallTime last_ended{};
    WallTime last_success{};  // meaningful once one succeeded
    bool succeeded_once = false;
    bool running = false;
    bool overdue = false;
};

struct TrayView {
    Rgb colour = TRAY_GREEN;
    std::string title;
    bool operator==(const TrayView&) const = default;
};

TrayView tray_view(const std::vector<RepositoryTrayState>& repositories, WallTime now);
// "vor 5 Min.", "vor 3 Std.", "vor 2 Tagen"; a time ahead of now counts as now.
std::string age_text(WallTime then, WallTime now);
// The title cut to `max_units` UTF-16 units (what Windows counts), ending in "…" when
// cut, never inside a character.
std::string cut_title(const std::string& title, std::size_t max_units);

class TrayStatus {
  public:
    using Show = std::function<void(const TrayView&)>;
    TrayStatus() = default;
    ~TrayStatus();  // stop()
    TrayStatus(const TrayStatus&) = delete;
    TrayStatus& operator=(const TrayStatus&) = delete;

    // A repository to show, before start().
    void add(const std::string& repository);
    // Where the views go from now on (the tray, once it exists); none: nowhere.
    void show_on(Show show);
    void run_started(const std::string& repository);
    void run_ended(const std::string& repository, const RunOutcome& run);
    // A run gone without an outcome (the program stops): no longer running.
    void run_gone(const std::string& repository);
    void set_overdue(const std::string& repository, bool overdue);
    // Shows the view now and then once a minute, on a thread of its own, until stop().
    void start();
    void stop();

  private:
    RepositoryTrayState* find(const std::string& repository);
    void show_locked();

    Show show_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<RepositoryTrayState> repositories_;
    std::jthread thread_;
};

}  // namespace merrowfen::app
