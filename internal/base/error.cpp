#include "base/error.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace base {

void throw_exception_from_error(const Error& error, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(error.message()), loc);
}

std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace base
