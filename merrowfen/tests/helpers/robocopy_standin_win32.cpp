// A stand-in for robocopy.exe, for the Linux suite's self-update test of the Windows
// program: wine 8's robocopy is a stub that copies nothing and exits 16, so that test
// puts this program in its own wine prefix in its place. It does what the install batch
// file asks of robocopy, and refuses anything else so that a changed batch file shows:
//   robocopy SRC DST [/e] [/mir] [/move] [/v] [/is] [/it] [/r:N] [/w:N] [/xf NAME...]
//            [/log+:FILE] [/tee]
// Copies SRC's files into DST (created when missing), overwriting; with /e the
// subdirectories too. A file that cannot be copied is tried N more times (/r:N) W
// seconds apart (/w:W). /move removes each copied file from SRC, and then the emptied
// directories, SRC itself included. /mir is /e and, as robocopy's /purge, removes from
// DST what SRC does not hold. /xf NAME... leaves files of those names (compared without
// case, no wildcards) alone on both sides: neither copied nor removed. One line per file
// is appended to FILE (UTF-8) and, with /tee, printed too; /v, /is and /it change
// nothing, as this stand-in never skips a file that is the same or only tweaked.
// Exit status as robocopy's: 0 nothing copied, 1 files copied, 8 some file failed,
// 16 bad use or no source directory.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/win32.hpp"

namespace {

using merrowfen::base::win32::utf8;

struct FindCloser {
    void operator()(HANDLE h) const noexcept { ::FindClose(h); }
};
using FindHandle = std::unique_ptr<void, FindCloser>;

struct HandleCloser {
    void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n ? std::wstring(buffer, n) : L"error " + std::to_wstring(code);
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    return utf8(text);
}

struct Options {
    std::wstring src;
    std::wstring dst;
    bool subdirectories = false;
    bool purge = false;
    bool move = false;
    std::vector<std::wstring> excluded_files;
    bool tee = false;
    int retries = 1000000;  // robocopy's defaults
    int wait_seconds = 30;
    std::optional<std::wstring> log_file;
};

bool starts_with_option(std::wstring_view arg, std::wstring_view option) {
    if (arg.size() < option.size()) return false;
    for (std::size_t i = 0; i < option.size(); ++i)
        if (::towlower(arg[i]) != option[i]) return false;
    return true;
}

std::optional<int> count_of(std::wstring_view text) {
    if (text.empty() || text.size() > 7) return std::nullopt;
    int n = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return std::nullopt;
        n = n * 10 + (c - L'0');
    }
    return n;
}

std::optional<Options> parse(int argc, wchar_t** argv) {
    Options options;
    int positional = 0;
    bool in_excluded_files = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view arg = argv[i];
        if (in_excluded_files && !arg.starts_with(L'/')) {
            if (arg.find_first_of(L"*?\\/:") != std::wstring_view::npos) return std::nullopt;
            options.excluded_files.emplace_back(arg);
            continue;
        }
        in_excluded_files = false;
        if (!arg.starts_with(L'/')) {
            if (positional == 0) options.src = arg;
            if (positional == 1) options.dst = arg;
            if (++positional > 2) return std::nullopt;
        } else if (arg.size() == 3 && starts_with_option(arg, L"/xf")) {
            in_excluded_files = true;
        } else if (arg.size() == 4 && starts_with_option(arg, L"/mir")) {
            options.subdirectories = true;
            options.purge = true;
        } else if (arg.size() == 3 &&
                   (starts_with_option(arg, L"/is") || starts_with_option(arg, L"/it"))) {
        } else if (starts_with_option(arg, L"/log+:") && arg.size() > 6) {
            options.log_file = std::wstring(arg.substr(6));
        } else if (starts_with_option(arg, L"/r:") || starts_with_option(arg, L"/w:")) {
            const auto n = count_of(arg.substr(3));
            if (!n) return std::nullopt;
            (::towlower(arg[1]) == L'r' ? options.retries : options.wait_seconds) = *n;
        } else if (arg.size() == 2 && starts_with_option(arg, L"/e")) {
            options.subdirectories = true;
        } else if (arg.size() == 5 && starts_with_option(arg, L"/move")) {
            options.move = true;
        } else if (arg.size() == 4 && starts_with_option(arg, L"/tee")) {
            options.tee = true;
        } else if (!(arg.size() == 2 && starts_with_option(arg, L"/v"))) {
            return std::nullopt;
        }
    }
    if (positional != 2) return std::nullopt;
    return options;
}

class Copier {
  public:
    explicit Copier(const Options& options) : options_(options) {
        if (options.log_file) {
            log_.reset(::CreateFileW(options.log_file->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (log_.get() == INVALID_HANDLE_VALUE) log_.release();
        }
    }

    int copied() const { return copied_; }
    bool failed() const { return failed_; }

    // Copies the tree below `src` into `dst`; `relative` names it in the log.
    void copy_tree(const std::wstring& src, const std::wstring& dst, const std::wstring& relative) {
        if (!::CreateDirectoryW(dst.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            fail("cannot create directory", dst, ::GetLastError());
            return;
        }
        WIN32_FIND_DATAW entry{};
        FindHandle find(::FindFirstFileW((src + L"\\*").c_str(), &entry));
        if (find.get() == INVALID_HANDLE_VALUE) {
            find.release();
            fail("cannot list", src, ::GetLastError());
            return;
        }
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring from = src + L"\\" + name;
            const std::wstring to = dst + L"\\" + name;
            const std::wstring shown = relative.empty() ? name : relative + L"\\" + name;
            const bool directory = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
            if (!directory && excluded(name)) continue;
            if (directory) {
                if (!options_.subdirectories) continue;
                copy_tree(from, to, shown);
                if (options_.move) ::RemoveDirectoryW(from.c_str());
            } else {
                const ULONGLONG size =
                    (static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
                copy_file(from, to, shown, size);
            }
        } while (::FindNextFileW(find.get(), &entry));
        find.reset();
        if (options_.purge) purge_extras(src, dst, relative);
    }

  private:
    bool excluded(const std::wstring& name) const {
        for (const auto& x : options_.excluded_files)
            if (::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), name.c_str(),
                                       static_cast<int>(name.size()), TRUE) == CSTR_EQUAL)
                return true;
        return false;
    }

    // What DST holds and SRC does not, but an excluded file, is removed (a directory with
    // all it holds), as robocopy's /purge does.
    void purge_extras(const std::wstring& src, const std::wstring& dst,
                      const std::wstring& relative) {
        WIN32_FIND_DATAW entry{};
        FindHandle find(::FindFirstFileW((dst + L"\\*").c_str(), &entry));
        if (find.get() == INVALID_HANDLE_VALUE) {
            find.release();
            return;
        }
        std::vector<std::pair<std::wstring, bool>> extras;
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const bool directory = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
            if (!directory && excluded(name)) continue;
            const DWORD there = ::GetFileAttributesW((src + L"\\" + name).c_str());
            const bool kept = there != INVALID_FILE_ATTRIBUTES &&
                              ((there & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
            if (!kept) extras.emplace_back(name, directory);
        } while (::FindNextFileW(find.get(), &entry));
        find.reset();
        for (const auto& [name, directory] : extras) {
            const std::wstring path = dst + L"\\" + name;
            const std::wstring shown = relative.empty() ? name : relative + L"\\" + name;
            if (directory) {
                remove_tree(path);
                line("*EXTRA Dir " + utf8(shown));
            } else if (::DeleteFileW(path.c_str())) {
                line("*EXTRA File " + utf8(shown));
            } else {
                fail("cannot remove", path, ::GetLastError());
            }
        }
    }

    void remove_tree(const std::wstring& path) {
        WIN32_FIND_DATAW entry{};
        FindHandle find(::FindFirstFileW((path + L"\\*").c_str(), &entry));
        if (find.get() != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring inner = path + L"\\" + name;
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    remove_tree(inner);
                } else if (!::DeleteFileW(inner.c_str())) {
                    fail("cannot remove", inner, ::GetLastError());
                }
            } while (::FindNextFileW(find.get(), &entry));
        } else {
            find.release();
        }
        find.reset();
        if (!::RemoveDirectoryW(path.c_str())) fail("cannot remove", path, ::GetLastError());
    }

    void copy_file(const std::wstring& from, const std::wstring& to, const std::wstring& shown,
                   ULONGLONG size) {
        DWORD code = 0;
        for (int attempt = 0;; ++attempt) {
            if (::CopyFileW(from.c_str(), to.c_str(), FALSE)) break;
            code = ::GetLastError();
            if (attempt >= options_.retries) {
                fail("cannot copy", from, code);
                return;
            }
            line("retrying " + utf8(shown) + ": " + error_text(code));
            ::Sleep(static_cast<DWORD>(options_.wait_seconds) * 1000);
        }
        ++copied_;
        line("New File " + std::to_string(size) + " " + utf8(shown));
        if (options_.move && !::DeleteFileW(from.c_str()))
            fail("copied but cannot remove", from, ::GetLastError());
    }

    void fail(const std::string& what, const std::wstring& path, DWORD code) {
        failed_ = true;
        line("ERROR " + std::to_string(code) + " " + what + " " + utf8(path) + ": " +
             error_text(code));
    }

    void line(const std::string& text) {
        if (log_) {
            const std::string bytes = text + "\r\n";
            DWORD written = 0;
            ::WriteFile(log_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                        nullptr);
        }
        if (options_.tee) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
    }

    const Options& options_;
    FileHandle log_;
    int copied_ = 0;
    bool failed_ = false;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "robocopy stand-in: unsupported command line\n");
        return 16;
    }
    const DWORD source = ::GetFileAttributesW(options->src.c_str());
    if (source == INVALID_FILE_ATTRIBUTES || !(source & FILE_ATTRIBUTE_DIRECTORY)) {
        std::fprintf(stderr, "robocopy stand-in: no source directory %s\n",
                     utf8(options->src).c_str());
        return 16;
    }
    Copier copier(*options);
    copier.copy_tree(options->src, options->dst, L"");
    // As robocopy's /move: the source directory goes too once all of it has been moved.
    if (options->move && !copier.failed()) ::RemoveDirectoryW(options->src.c_str());
    if (copier.failed()) return 8;
    return copier.copied() > 0 ? 1 : 0;
}
