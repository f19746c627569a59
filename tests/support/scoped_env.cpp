/*
 * Changes process-wide state for the lifetime of an object and puts it back in the destructor.
 * Nested objects unwind correctly because the last one made is destroyed first.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace testsupport {
namespace {

void setOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Keeps an unset variable (null) apart from one set to empty text, so each is restored as it was.
std::optional<std::string> optionalText(const char* value) {
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(optionalText(std::getenv(name_.c_str()))) {
  setOrUnset(name_, value);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : ScopedEnv(std::move(name), optionalText(value)) {}

ScopedEnv::~ScopedEnv() { setOrUnset(name_, old_); }

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::filesystem::path& dir)
    : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  // The error_code overload reports failure without throwing, which would terminate the program
  // from a destructor.
  std::error_code ignored;
  std::filesystem::current_path(saved_, ignored);
}

}  // namespace testsupport
