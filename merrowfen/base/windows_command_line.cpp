/*
 * Builds the two things a Windows child process is started with: the single command-line string
 * made from an argument list, and the merged list of environment entries. The quoting helpers
 * serve windows_command_line, which checks the whole list before writing anything. The name
 * helpers serve windows_environment, which collects entries in a map keyed by the upper-cased
 * name. No state outlives a call.
 */
#include "base/windows_command_line.hpp"

#include <algorithm>
#include <cctype>

#include "base/error.hpp"

namespace merrowfen::base {
namespace {

// An empty argument must be quoted, or it would vanish from the line; white space would split the
// argument and a quote would end it.
bool needs_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

void append_quoted(std::string_view arg, std::string& out) {
    out += '"';
    std::size_t backslashes = 0;
    // For example, a\"b becomes "a\\\"b": the one backslash before the quote is doubled, then the
    // quote is escaped with one more.
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them: then each is doubled and
        // the quote itself escaped.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // so the closing quote stays a quote
    out += '"';
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// For "=C:=C:\dir" the search starts at 1 and finds '=' at 3, giving "=C:"; for "PATH=x" it gives
// "PATH"; an entry with no '=' is all name.
std::string_view name_of(std::string_view entry) {
    // "=C:=C:\dir": the name of a per-drive entry starts with its "=".
    const auto equals = entry.find('=', entry.starts_with('=') ? 1 : 0);
    return entry.substr(0, equals);
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
    if (argv.empty()) throw ProcessError("no program to start");
    for (const auto& arg : argv)
        if (arg.find('\0') != std::string::npos)
            throw ProcessError("an argument for " + argv[0] + " holds a NUL character");
    const std::string& program = argv[0];
    if (program.find('"') != std::string::npos)
        throw ProcessError("a program name cannot hold a quote on Windows: " + program);
    std::string line =
        program.find_first_of(" \t") != std::string::npos ? '"' + program + '"' : program;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line += ' ';
        if (needs_quotes(argv[i])) {
            append_quoted(argv[i], line);
        } else {
            line += argv[i];
        }
    }
    return line;
}

std::vector<std::string> windows_environment(const std::vector<std::string>& inherited,
                                             const std::map<std::string, std::string>& overlay,
                                             const std::vector<std::string>& removed) {
    // Keying by the upper-cased name makes names differing only in case collide, and the map's
    // ordering gives the sorted result.
    std::map<std::string, std::string> by_name;  // upper-cased name -> entry
    auto drop = [&](std::string_view name) {
        for (const auto& r : removed)
            if (upper(r) == upper(name)) return true;
        return false;
    };
    for (const auto& entry : inherited) {
        const auto name = name_of(entry);
        // Only an empty entry yields an empty name, since a leading "=" stays in the name.
        if (name.empty() || drop(name)) continue;
        by_name[upper(name)] = entry;
    }
    // The overlay goes in after the inherited entries so it replaces them, and the new entry keeps
    // the overlay's spelling of the name.
    for (const auto& [name, value] : overlay) {
        if (drop(name)) continue;
        by_name[upper(name)] = name + "=" + value;
    }
    std::vector<std::string> out;
    out.reserve(by_name.size());
    for (auto& [_, entry] : by_name) out.push_back(std::move(entry));
    return out;
}

}  // namespace merrowfen::base
