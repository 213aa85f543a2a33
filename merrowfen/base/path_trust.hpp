// path_trust.hpp — whether a program running with full rights may use a path: like
// sshd's strict modes, a file (and every directory above it) that another account owns
// or may write could be changed under the program, so what it reads or runs there is
// that account's choice. Reads the file system only; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace merrowfen::base {

// True when the process runs with the rights of the superuser (POSIX: effective uid 0).
// False on Windows, whose rights are ACLs the installer sets.
bool running_with_full_rights();

// Nothing when no account but ours and the superuser's may change `path`: neither the
// path nor a directory above it (links followed, each link checked where it lies) is
// owned by another account or writable by its group (other than the superuser's) or by
// everyone. A sticky directory writable by everyone (/tmp) counts as safe for an entry
// of ours in it, since no one else may rename or remove that. Parts of `path` that do
// not exist yet are not checked. Otherwise the reason, naming the path at fault.
std::optional<std::string> changeable_by_others(const std::filesystem::path& path);

// Windows: the program's own folder in the per-machine data folder, made when missing with
// an access list for SYSTEM, the Administrators and the running account only, as any user
// may make a folder in %PROGRAMDATA% first and plant a trusted root in it; when it exists
// already and another account may write it, the reason, naming it. Throws Error when it
// cannot be made.
// POSIX: nothing is made or judged here (changeable_by_others judges what root uses).
std::optional<std::string> make_private_directory(const std::filesystem::path& dir);

}  // namespace merrowfen::base
