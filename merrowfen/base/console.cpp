#include "base/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace merrowfen::base::console {
namespace {
std::mutex output_mutex;
}

void print_raw(std::string_view text) {
    std::lock_guard lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_line(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    print_raw(whole);
}

}  // namespace merrowfen::base::console
