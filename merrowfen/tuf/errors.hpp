// errors.hpp — what can go wrong in the update client, by kind, so the program and
// the tests can tell a tampered repository from an unreachable one.
#pragma once

#include "base/error.hpp"

namespace merrowfen::tuf {

class TufError : public base::Error {
  public:
    using base::Error::Error;
};

// Metadata or arguments that do not have the required form (also: a float in metadata).
class FormatError : public TufError {
  public:
    using TufError::TufError;
};

// Fewer valid signatures than the threshold, or duplicate signature entries.
class BadSignature : public TufError {
  public:
    using TufError::TufError;
};

class Expired : public TufError {
  public:
    using TufError::TufError;
};

// A version lower than the trusted one, or one that differs from what the referrer says.
class Rollback : public TufError {
  public:
    using TufError::TufError;
};

class LengthOrHashMismatch : public TufError {
  public:
    using TufError::TufError;
};

// A download that did not succeed; http_status is 0 when there was no HTTP answer.
// `unreachable` marks a server that could not be reached at all (no name, no
// connection, no answer in time), as opposed to one that answered wrongly.
class FetchError : public TufError {
  public:
    FetchError(const std::string& message, long http_status, bool unreachable = false,
               base::source_location where = base::source_location::current())
        : TufError(message, where), http_status_(http_status), unreachable_(unreachable) {}
    long http_status() const noexcept { return http_status_; }
    bool unreachable() const noexcept { return unreachable_; }

  private:
    long http_status_;
    bool unreachable_;
};

// No target of that path in the trusted metadata.
class TargetNotFound : public TufError {
  public:
    using TufError::TufError;
};

}  // namespace merrowfen::tuf
