// Errors as values: every fallible operation returns Result<T>, an expected
// value or an Error that carries a kind and the system's own message (lower
// case, no final period). The reply helpers map kinds to HTTP statuses.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace platform {

enum class ErrorKind {
  invalid,       // bad input or a failed operation: 400
  notFound,      // the record does not exist: 404 {"error":"not found"}
  unauthorized,  // no valid credentials: 401
  forbidden,     // authenticated but not allowed: 403
  throttled,     // too many attempts: 429
  conflict,      // clashes with work already under way: 409
  tooLarge,      // a request body over its route's limit: 413
  internal,      // storage and other failures the caller cannot mend
};

struct Error {
  ErrorKind kind = ErrorKind::invalid;
  std::string message;

  // Adds context in front of the message and keeps the kind, so that a
  // wrapped not-found error still answers 404.
  [[nodiscard]] Error wrap(const std::string& context) const { return {kind, context + ": " + message}; }
  [[nodiscard]] bool isNotFound() const { return kind == ErrorKind::notFound; }
};

template <class T>
using Result = tl::expected<T, Error>;

// Result of an operation that returns nothing.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) { return tl::unexpected(Error{kind, std::move(message)}); }
inline tl::unexpected<Error> invalid(std::string message) { return fail(ErrorKind::invalid, std::move(message)); }
inline tl::unexpected<Error> internal(std::string message) { return fail(ErrorKind::internal, std::move(message)); }
inline tl::unexpected<Error> notFound() { return fail(ErrorKind::notFound, "not found"); }

}  // namespace platform
