#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <exception>
#include <string>
#include <string_view>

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
