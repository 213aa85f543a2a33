// Windows side of the installer's steps. Access lists are written whole with
// SetNamedSecurityInfoW: the program's folder in %PROGRAMDATA% may have been made by any
// user before the installer ran, with a list and with files of theirs, so nothing of what
// is there is kept. No step throws: each says what went wrong and the status tells.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/installer_step.hpp"
#include "base/win32.hpp"

namespace merrowfen::app {

namespace {

namespace fs = std::filesystem;
namespace win32 = base::win32;

struct LocalFreeDeleter {
    void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

// What went wrong in a step, or nothing.
using Problem = std::optional<std::string>;

enum class UserAccess { None, Read, Write };

std::string text_of(const fs::path& path) {
    return win32::utf8(path.native());
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "?";
    const LocalMemory owned(text);
    return win32::utf8(text);
}

// The running account's TOKEN_USER, in a buffer of its own.
std::optional<std::vector<unsigned char>> token_user() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    const win32::Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::nullopt;
    return buffer;
}

PSID user_sid(std::vector<unsigned char>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

std::optional<UserAccess> access_named(const std::wstring& name) {
    if (name == L"read") return UserAccess::Read;
    if (name == L"write") return UserAccess::Write;
    return std::nullopt;
}

// Read lets the program read the configuration and run what lies in a folder; write adds
// what it needs to write its files and replace them (an update), but not the list itself.
DWORD rights_of(UserAccess access) {
    switch (access) {
        case UserAccess::Read:
            return FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
        case UserAccess::Write:
            return FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
        case UserAccess::None:
            break;
    }
    return 0;
}

bool is_link(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The descriptor `protect` gives: Administrators own it, SYSTEM and Administrators have
// everything, and with `access` the running account what that names. A folder passes the
// entries on to what is made in it.
Problem make_descriptor(bool folder, UserAccess access, LocalMemory& out) {
    const std::wstring inherit = folder ? L"OICI" : L"";
    std::wstring sddl = L"O:BAD:P(A;" + inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
    if (access != UserAccess::None) {
        auto user = token_user();
        if (!user) return win32::error_text("the running account cannot be read");
        wchar_t rights[16];
        ::swprintf(rights, 16, L"0x%lx", static_cast<unsigned long>(rights_of(access)));
        sddl += L"(A;" + inherit + L";" + rights + L";;;" + win32::wide(sid_text(user_sid(*user))) +
                L")";
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return win32::error_text("ConvertStringSecurityDescriptorToSecurityDescriptorW()");
    out.reset(descriptor);
    return std::nullopt;
}

// Writes owner and list of `descriptor` onto `path`, the list protected from what lies
// above. Follows no link: the caller has refused those.
Problem write_descriptor(const fs::path& path, PSECURITY_DESCRIPTOR descriptor) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
        return win32::error_text("GetSecurityDescriptorDacl()");
    const DWORD rc =
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                    PROTECTED_DACL_SECURITY_INFORMATION,
                                owner, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS)
        return win32::error_text("SetNamedSecurityInfoW() for " + text_of(path), rc);
    return std::nullopt;
}

// Administrators become the owner of `path`, whose list is then only what its folder
// passes on.
Problem inherit_only(const fs::path& path) {
    PSID admins = nullptr;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                    0, 0, 0, 0, 0, &admins))
        return win32::error_text("AllocateAndInitializeSid()");
    const std::unique_ptr<void, decltype(&::FreeSid)> owned(admins, &::FreeSid);
    ACL empty{};
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION))
        return win32::error_text("InitializeAcl()");
    const DWORD rc =
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                    UNPROTECTED_DACL_SECURITY_INFORMATION,
                                admins, nullptr, &empty, nullptr);
    if (rc != ERROR_SUCCESS)
        return win32::error_text("SetNamedSecurityInfoW() for " + text_of(path), rc);
    return std::nullopt;
}

// What lies below a protected folder gets only the folder's inherited entries: a file
// planted there before keeps no entry of whoever planted it.
Problem reset_below(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path path = it->path();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return win32::error_text("GetFileAttributesW() for " + text_of(path));
        if (is_link(attributes))
            return text_of(path) + " is a link; remove it and run the installer again";
        if (auto problem = inherit_only(path)) return problem;
    }
    if (error) return "the contents of " + text_of(folder) + " cannot be read: " + error.message();
    return std::nullopt;
}

Problem protect(const fs::path& path, UserAccess access) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    const bool missing = attributes == INVALID_FILE_ATTRIBUTES;
    if (!missing && is_link(attributes))
        return text_of(path) + " is a link; remove it and run the installer again";
    const bool folder = missing || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    LocalMemory descriptor;
    if (auto problem = make_descriptor(folder, access, descriptor)) return problem;
    if (missing) {
        // Made with its list, so there is no moment in which %PROGRAMDATA%'s list (users
        // may add files) applies to it.
        SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
        if (!::CreateDirectoryW(path.c_str(), &security) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return win32::error_text("CreateDirectoryW() for " + text_of(path));
        attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || is_link(attributes) ||
            (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return text_of(path) + " was replaced while it was made";
    }
    if (auto problem = write_descriptor(path, descriptor.get())) return problem;
    return folder ? reset_below(path) : std::nullopt;
}

Problem grant(const fs::path& path, UserAccess access) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return win32::error_text(text_of(path));
    auto user = token_user();
    if (!user) return win32::error_text("the running account cannot be read");
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &old_dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS)
        return win32::error_text("GetNamedSecurityInfoW() for " + text_of(path), rc);
    const LocalMemory owned_descriptor(descriptor);
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = rights_of(access);
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                               ? SUB_CONTAINERS_AND_OBJECTS_INHERIT
                               : NO_INHERITANCE;
    ::BuildTrusteeWithSidW(&entry.Trustee, user_sid(*user));
    PACL new_dacl = nullptr;
    rc = ::SetEntriesInAclW(1, &entry, old_dacl, &new_dacl);
    if (rc != ERROR_SUCCESS) return win32::error_text("SetEntriesInAclW()", rc);
    const LocalMemory owned_dacl(new_dacl);
    rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION, nullptr, nullptr, new_dacl, nullptr);
    if (rc != ERROR_SUCCESS)
        return win32::error_text("SetNamedSecurityInfoW() for " + text_of(path), rc);
    return std::nullopt;
}

std::string ace_flags(BYTE flags) {
    std::string out;
    if (flags & OBJECT_INHERIT_ACE) out += " oi";
    if (flags & CONTAINER_INHERIT_ACE) out += " ci";
    if (flags & INHERIT_ONLY_ACE) out += " io";
    if (flags & INHERITED_ACE) out += " inherited";
    return out;
}

// "owner SID", "protected yes|no", then "allow|deny SID 0xMASK [oi] [ci] [io] [inherited]".
Problem show_acl(const fs::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS)
        return win32::error_text("GetNamedSecurityInfoW() for " + text_of(path), rc);
    const LocalMemory owned(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    std::cout << "owner " << (owner ? sid_text(owner) : "none") << "\n";
    std::cout << "protected " << ((control & SE_DACL_PROTECTED) ? "yes" : "no") << "\n";
    if (!dacl) {
        std::cout << "no list\n";
        return std::nullopt;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        const char* kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE  ? "allow"
                           : header->AceType == ACCESS_DENIED_ACE_TYPE ? "deny"
                                                                       : nullptr;
        if (!kind) {
            std::cout << "other type " << static_cast<int>(header->AceType) << "\n";
            continue;
        }
        // Allowed and denied entries share their layout.
        const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%08lx", static_cast<unsigned long>(ace->Mask));
        std::cout << kind << " " << sid_text(const_cast<DWORD*>(&ace->SidStart)) << " " << mask
                  << ace_flags(header->AceFlags) << "\n";
    }
    return std::nullopt;
}

Problem account() {
    auto user = token_user();
    if (!user) return win32::error_text("the running account cannot be read");
    std::cout << sid_text(user_sid(*user)) << "\n";
    return std::nullopt;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    const std::wstring x = a.lexically_normal().native();
    const std::wstring y = b.lexically_normal().native();
    return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

// Another account's process lets no one else end it; an administrator may still, with the
// debug privilege switched on. Without it (not an administrator) only the own ones end.
void enable_debug_privilege() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw))
        return;
    const win32::Handle token(raw);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid))
        return;
    ::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
}

// Every process of the installation ends, in every session: the service's program, the
// log-on program of each user and the restic they run. They are ended, not asked: by the
// time this runs the service manager has had its stop, and what is left holds the files
// the installer is about to replace or remove.
Problem end_programs(const fs::path& folder) {
    const win32::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return win32::error_text("CreateToolhelp32Snapshot()");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = ::GetCurrentProcessId();
    enable_debug_privilege();
    Problem problem;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
        const win32::Handle process(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                          FALSE, entry.th32ProcessID));
        if (!process) continue;
        std::wstring image(MAX_PATH * 4, L'\0');
        DWORD size = static_cast<DWORD>(image.size());
        if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
        image.resize(size);
        if (!same_folder(fs::path(image).parent_path(), folder)) continue;
        if (!::TerminateProcess(process.get(), 1) ||
            ::WaitForSingleObject(process.get(), 10000) != WAIT_OBJECT_0) {
            problem = win32::error_text("ending " + win32::utf8(image));
            continue;
        }
        std::cout << "ended " << win32::utf8(image) << " (" << entry.th32ProcessID << ")\n";
    }
    return problem;
}

int usage(const std::string& text) {
    std::cerr << "--installer-step: " << text << "\n";
    return 2;
}

// The arguments after "--installer-step", as the command line gives them.
std::optional<std::vector<std::wstring>> wide_arguments() {
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!argv) return std::nullopt;
    const LocalMemory owned(static_cast<void*>(argv));
    std::vector<std::wstring> args;
    for (int i = 2; i < count; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace

int run_installer_step(const std::vector<std::string>&) {
    const auto args = wide_arguments();
    if (!args || args->empty())
        return usage("protect, grant, inherit, show-acl, account or end-programs expected");
    const std::wstring& step = (*args)[0];
    const std::size_t count = args->size();
    Problem problem;
    if (step == L"protect" && (count == 2 || count == 3)) {
        const auto access = count == 3 ? access_named((*args)[2]) : UserAccess::None;
        if (!access) return usage("protect PATH [read|write]");
        problem = protect((*args)[1], *access);
    } else if (step == L"grant" && count == 3) {
        const auto access = access_named((*args)[2]);
        if (!access) return usage("grant PATH read|write");
        problem = grant((*args)[1], *access);
    } else if (step == L"inherit" && count == 2) {
        const DWORD attributes = ::GetFileAttributesW((*args)[1].c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || is_link(attributes))
            problem = text_of((*args)[1]) + " is missing or a link";
        else
            problem = inherit_only((*args)[1]);
    } else if (step == L"show-acl" && count == 2) {
        problem = show_acl((*args)[1]);
    } else if (step == L"account" && count == 1) {
        problem = account();
    } else if (step == L"end-programs" && count == 2) {
        problem = end_programs((*args)[1]);
    } else {
        return usage("unknown step or wrong arguments: " + win32::utf8(step));
    }
    std::cout.flush();
    if (!problem) return 0;
    std::cerr << "--installer-step " << win32::utf8(step) << ": " << *problem << "\n";
    return 1;
}

}  // namespace merrowfen::app
