// json_depth.hpp — how deeply JSON text nests, measured on the text before any parser
// builds a tree: copying, comparing and writing a tree recurse once per level, so text
// from outside (update metadata, the backup tool's output, the configuration) that
// nests thousands of levels deep would overflow the stack. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace merrowfen::base {

// Far deeper than any document this program reads (update metadata nests about eight
// levels, restic's messages three), far shallower than what a thread's stack survives.
inline constexpr std::size_t MAX_JSON_DEPTH = 100;

// True when arrays and objects in `text` nest deeper than `max_depth` levels. Brackets
// inside strings do not count; text that is not JSON at all is measured the same way
// and left for the parser to refuse.
bool json_nests_deeper_than(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace merrowfen::base
