#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace base {

/// An error value: a human-readable message grown by context ("connect host:port: cause")
/// plus the root cause code, so that a caller can still test what went wrong underneath.
class Error {
 public:
  Error() = default;

  /// A plain error with a message and, optionally, the code it stems from.
  explicit Error(std::string message, boost::system::error_code cause = {})
      : message_(std::move(message)), cause_(cause) {}

  /// An error whose message is the code's own text.
  static Error FromCode(boost::system::error_code cause) { return Error(cause.message(), cause); }

  /// The same error behind a context: "context: message"; the cause stays reachable.
  [[nodiscard]] Error Wrap(std::string_view context) const {
    std::string text;
    text.reserve(context.size() + 2 + message_.size());
    text.append(context).append(": ").append(message_);
    return Error(std::move(text), cause_);
  }

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] boost::system::error_code cause() const noexcept { return cause_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  boost::system::error_code cause_;
};

/// Lets boost::system::result<T, Error>::value() throw on an error.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

/// A value or the error that prevented it.
template <class T>
using Result = boost::system::result<T, Error>;

/// Success, or the error of a failed operation.
using Status = boost::system::result<void, Error>;

/// What a caught exception says: what() of a std::exception, "unknown exception" for anything
/// else thrown. The pointer must not be null.
std::string ExceptionText(const std::exception_ptr& failure);

}  // namespace base

/// Evaluates an expression giving a base::Status or a base::Result and, when it holds an error,
/// returns that error, unchanged, from the enclosing function (whose result type must take a
/// base::Error). Not for coroutines, which must co_return.
///   RETURN_IF_ERROR(writePEMCert(path, der));
#define RETURN_IF_ERROR(expr)                          \
  do {                                                 \
    if (auto&& base_status_ = (expr); !base_status_) { \
      return base_status_.error();                     \
    }                                                  \
  } while (false)

/// Evaluates an expression giving a base::Result<T> and, when it holds an error, returns that
/// error, unchanged, from the enclosing function; otherwise moves the value into the first
/// argument, a declaration or an existing variable. Expands to several statements, so it is no
/// lone body of an if; one use a line. Not for coroutines, which must co_return.
///   ASSIGN_OR_RETURN(auto key, generateP256Key());
///   ASSIGN_OR_RETURN(certDir, DefaultCertDir());
#define ASSIGN_OR_RETURN(target, expr) \
  BASE_ASSIGN_OR_RETURN_(BASE_CONCAT_(base_result_, __LINE__), target, expr)

// The helpers of ASSIGN_OR_RETURN: a variable name unique to the line, and the expansion. Its
// first two arguments are a name and a declaration, which parentheses would break.
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)
#define BASE_CONCAT_INNER_(a, b) a##b
// NOLINTBEGIN(bugprone-macro-parentheses)
#define BASE_ASSIGN_OR_RETURN_(result, target, expr) \
  auto result = (expr);                              \
  if (!result) {                                     \
    return result.error();                           \
  }                                                  \
  target = std::move(*result)
// NOLINTEND(bugprone-macro-parentheses)
