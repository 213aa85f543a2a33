#include "base/console.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/log.hpp"

namespace merrowfen::base::console {
namespace {

struct Output {
    std::mutex mutex;
    bool gone = false;  // reported once; later lines are dropped without a word
};
Output& output() {
    static Output instance;
    return instance;
}

}  // namespace

void print_raw(std::string_view text) {
    auto& out = output();
    std::lock_guard lock(out.mutex);
    if (out.gone) return;
    errno = 0;
    const bool written =
        std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (written) return;
    // The reader went away (a pipe whose other end closed): the backups matter more than
    // their echo, so the program goes on and says so once.
    const int error = errno;
    out.gone = true;
    std::clearerr(stdout);
    log::APP.error(std::string("Standardausgabe nicht mehr beschreibbar (") +
                   (error != 0 ? std::strerror(error) : "write failed") +
                   "), weitere Ausgaben gehen verloren.");
}

void print_line(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    print_raw(whole);
}

void LineBatch::add(std::string_view line) {
    text_.append(line);
    text_ += '\n';
    // A bound on what waits, for a reader that gathers long lines.
    if (text_.size() >= 1 << 16) flush();
}

void LineBatch::flush() {
    if (text_.empty()) return;
    print_raw(text_);
    text_.clear();
}

}  // namespace merrowfen::base::console
