#include "base/console.hpp"

namespace merrowfen::base::console {

// Terminals take the bytes as they come; the program's text is UTF-8 already.
void use_utf8_output() {}

}  // namespace merrowfen::base::console
