// installer_step.hpp — the steps the Windows installer cannot take itself, as a hidden
// sub-command of the program: `main.exe --installer-step NAME ARGS...`. Windows' own
// icacls is a tool the installer cannot count on to be real (wine's changes nothing), so
// access lists are set here through the security API and read back the same way.
//
//   protect PATH [read|write]   PATH (a folder, made when missing, or an existing file)
//                               gets Administrators as owner and a protected list:
//                               SYSTEM and Administrators full, and with read/write the
//                               running account that too; what lies below inherits only it
//   grant PATH read|write       adds the running account to PATH's list (inherited below)
//   inherit PATH                PATH's list becomes what its folder passes on, nothing of
//                               its own (Administrators own it)
//   show-acl PATH               prints the owner, whether the list is protected and each
//                               entry, one a line
//   account                     prints the running account's SID
//   end-programs DIR            ends every process whose program lies in DIR but this one
//
// Prints what went wrong on standard error; the status is 0, 1 on a failure, 2 on a usage
// error. Runs before the program's settings, log or lock exist and touches none of them.
#pragma once

#include <string>
#include <vector>

namespace merrowfen::app {

// The arguments after "--installer-step". Windows reads them from the wide command line
// itself (paths beyond the ANSI code page); elsewhere every step fails with status 2.
int run_installer_step(const std::vector<std::string>& args);

}  // namespace merrowfen::app
