// Windows side: rights there are ACLs, set by the installer on what it creates; nothing
// is judged by owner and mode bits.
#include "base/path_trust.hpp"

namespace merrowfen::base {

bool running_with_full_rights() {
    return false;
}

std::optional<std::string> changeable_by_others(const std::filesystem::path&) {
    return std::nullopt;
}

}  // namespace merrowfen::base
