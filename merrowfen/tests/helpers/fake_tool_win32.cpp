// A stand-in for the backup tool in the Windows unit tests, started as
// .\merrowfen_windows_64 like the real one. Its first argument says what to do:
//   args A B ...        each argument on a line of its own, as the C runtime parsed it
//   env NAME ...        "NAME=value" for each, or "NAME unset"
//   exit CODE OUT ERR   OUT's "|"-separated parts on standard output (CR LF ends), ERR's on
//                       standard error, then exit status CODE
//   sleep MS            waits, then exits 0; a Ctrl-Break ends it with status 130
//   nap MS              waits, then writes "woke" and exits 0 (no Ctrl-Break handler)
//   spawn MODE ...      starts itself with MODE ... sharing its standard streams, writes
//                       "spawned" and waits for it, as a script that starts a program does
//   unlock ...          exits 0, as restic's unlock does on a free repository
//   backup ...          one JSON line naming the variables it sees (RESTIC_PASSWORD,
//                       RESTIC_PACK_SIZE, MERROWFEN_SMTP_PASSWORD, MERROWFEN_UPDATE_HOST),
//                       then waits FAKE_TOOL_SLEEP_MS if that is set, then a summary line
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/win32.hpp"

namespace {

using merrowfen::base::win32::utf8;

void write_parts(std::FILE* stream, const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const auto bar = text.find('|', start);
        const std::string part = text.substr(start, bar == std::string::npos ? bar : bar - start);
        std::fprintf(stream, "%s\n", part.c_str());  // text mode: CR LF
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    std::fflush(stream);
}

std::string json_text(const wchar_t* value) {
    if (!value) return "null";
    std::string out = "\"";
    for (const char c : utf8(value)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

BOOL WINAPI on_break(DWORD) {
    std::printf("interrupted\n");
    std::fflush(stdout);
    std::_Exit(130);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring mode = argv[1];
    if (mode == L"args") {
        for (int i = 2; i < argc; ++i) std::printf("%s\n", utf8(argv[i]).c_str());
    } else if (mode == L"env") {
        for (int i = 2; i < argc; ++i) {
            const wchar_t* value = ::_wgetenv(argv[i]);
            std::printf("%s%s\n", utf8(argv[i]).c_str(),
                        value ? ("=" + utf8(value)).c_str() : " unset");
        }
    } else if (mode == L"exit" && argc == 5) {
        write_parts(stdout, utf8(argv[3]));
        write_parts(stderr, utf8(argv[4]));
        return std::wcstol(argv[2], nullptr, 10);
    } else if (mode == L"unlock") {
        return 0;
    } else if (mode == L"backup") {
        ::SetConsoleCtrlHandler(&on_break, TRUE);
        std::string line = "{\"message_type\":\"env\"";
        for (const wchar_t* name : {L"RESTIC_PASSWORD", L"RESTIC_PACK_SIZE",
                                    L"MERROWFEN_SMTP_PASSWORD", L"MERROWFEN_UPDATE_HOST"})
            line += ",\"" + utf8(name) + "\":" + json_text(::_wgetenv(name));
        std::printf("%s}\n", line.c_str());
        std::fflush(stdout);
        if (const wchar_t* pause = ::_wgetenv(L"FAKE_TOOL_SLEEP_MS"))
            ::Sleep(static_cast<DWORD>(std::wcstoul(pause, nullptr, 10)));
        std::printf(
            "{\"message_type\":\"summary\",\"files_new\":1,\"files_changed\":0,"
            "\"dirs_new\":0,\"dirs_changed\":0,\"total_duration\":1.5,"
            "\"snapshot_id\":\"0f0f0f0f\"}\n");
    } else if (mode == L"nap" && argc == 3) {
        ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        std::printf("woke\n");
    } else if (mode == L"spawn" && argc >= 3) {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"tool";
        for (int i = 2; i < argc; ++i) command += L" " + std::wstring(argv[i]);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &info))
            return 3;
        std::printf("spawned\n");
        std::fflush(stdout);
        ::WaitForSingleObject(info.hProcess, INFINITE);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
    } else if (mode == L"sleep" && argc == 3) {
        ::SetConsoleCtrlHandler(&on_break, TRUE);
        std::printf("sleeping\n");
        std::fflush(stdout);
        ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    } else {
        return 2;
    }
    return 0;
}
