// Windows side: rights are access lists. Owner and mode bits judge nothing here; the one
// folder whose list matters before the installer's own settings exist is the program's
// folder in %PROGRAMDATA%, where any user may create folders.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/path_trust.hpp"
#include "base/text.hpp"
#include "base/win32.hpp"

namespace merrowfen::base {

namespace fs = std::filesystem;

bool running_with_full_rights() {
    return false;
}

std::optional<std::string> changeable_by_others(const fs::path&) {
    return std::nullopt;
}

namespace {

struct LocalFreeDeleter {
    void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

// The running account's SID, as text and as the token holds it.
std::vector<unsigned char> token_user() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
        throw Error(win32::error_text("OpenProcessToken()"));
    const win32::Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        throw Error(win32::error_text("GetTokenInformation()"));
    return buffer;
}

PSID sid_of(std::vector<unsigned char>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "?";
    const std::unique_ptr<void, LocalFreeDeleter> owned(text);
    return win32::utf8(text);
}

// Rights that let an account change the folder or what lies in it.
constexpr DWORD WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::optional<std::string> others_may_write(const fs::path& dir, PSID user) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = ::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS)
        return "the access list of " + utf8_of(dir) + " cannot be read (" +
               win32::error_text("GetNamedSecurityInfoW()", rc) + ")";
    const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
    if (!dacl) return utf8_of(dir) + " has no access list: every account may write it";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        // An entry only for what is made inside later (CREATOR OWNER) grants nothing here.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & WRITE_RIGHTS) == 0) continue;
        if (::IsWellKnownSid(sid, WinLocalSystemSid) ||
            ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::EqualSid(sid, user))
            continue;
        return utf8_of(dir) + " may be written by the account " + sid_text(sid);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> make_private_directory(const fs::path& dir) {
    auto user = token_user();
    if (::GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES)
        return others_may_write(dir, sid_of(user));
    // Above it the folders as they come (%PROGRAMDATA% itself exists; a development tree's
    // bin may not).
    std::error_code ignored;
    fs::create_directories(dir.parent_path(), ignored);
    // Protected, so nothing of %PROGRAMDATA%'s list (users may add files) is inherited.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" +
                              win32::wide(sid_text(sid_of(user))) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        throw Error(win32::error_text("ConvertStringSecurityDescriptorToSecurityDescriptorW()"));
    const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    if (!::CreateDirectoryW(dir.c_str(), &attributes)) {
        const DWORD error = ::GetLastError();
        // Made by someone else in between: judged as any existing one.
        if (error == ERROR_ALREADY_EXISTS) return others_may_write(dir, sid_of(user));
        throw Error(win32::error_text("CreateDirectoryW() for " + utf8_of(dir), error));
    }
    return std::nullopt;
}

}  // namespace merrowfen::base
