// log_capture.hpp — routes every log channel into a string for one test, and back to
// standard error afterwards. Read text() once the threads that log are done.
#pragma once

#include <sstream>
#include <string>

#include "base/log.hpp"

namespace merrowfen::test {

class LogCapture {
  public:
    LogCapture() { base::log::capture_into(stream_); }
    ~LogCapture() { base::log::setup_console(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return stream_.str(); }

  private:
    std::ostringstream stream_;
};

}  // namespace merrowfen::test
