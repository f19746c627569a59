/*
 * Opens libcups at run time and fills a table of function pointers through which it is called. The
 * first call of cupsLibrary runs load, which resolves each name and gives either a complete table
 * or an error. That result stays in a static, so a failed load is not tried again until the
 * process restarts.
 */
#include "printagent/printer/cups_library.hpp"

#include <fmt/format.h>

#include <dlfcn.h>

namespace printer {
namespace {

#if defined(__APPLE__)
constexpr const char* kLibraryName = "libcups.2.dylib";
#else
constexpr const char* kLibraryName = "libcups.so.2";
#endif

base::Error loadError(const char* reason) {
  return base::Error(fmt::format("cannot load the CUPS client library {}: {}", kLibraryName,
                                 reason != nullptr ? reason : "unknown reason"),
                     boost::system::errc::make_error_code(boost::system::errc::not_supported));
}

// The library is never closed: the functions stay valid for the life of the process.
base::Result<CupsLibrary> load() {
  // RTLD_NOW makes an unresolved function fail here instead of at some later call; RTLD_LOCAL
  // keeps the library's symbols out of lookups by others.
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return loadError(::dlerror());
  }
  CupsLibrary cups{};
  bool found = true;
  // The cast takes its type from the field, so the compiler cannot notice a string that names
  // another function. One miss leaves found false for good.
  auto bind = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
    found = found && function != nullptr;
  };
  bind(cups.setServer, "cupsSetServer");
  bind(cups.server, "cupsServer");
  bind(cups.encryption, "cupsEncryption");
  bind(cups.user, "cupsUser");
  bind(cups.doRequest, "cupsDoRequest");
  bind(cups.lastError, "cupsLastError");
  bind(cups.lastErrorString, "cupsLastErrorString");
  bind(cups.connect, "httpConnect2");
  bind(cups.setTimeout, "httpSetTimeout");
  bind(cups.close, "httpClose");
  bind(cups.assembleURIf, "httpAssembleURIf");
  bind(cups.port, "ippPort");
  bind(cups.newRequest, "ippNewRequest");
  bind(cups.deleteMessage, "ippDelete");
  bind(cups.addString, "ippAddString");
  bind(cups.addStrings, "ippAddStrings");
  bind(cups.addInteger, "ippAddInteger");
  bind(cups.findAttribute, "ippFindAttribute");
  bind(cups.getCount, "ippGetCount");
  bind(cups.getString, "ippGetString");
  bind(cups.getInteger, "ippGetInteger");
  if (!found) {
    return loadError(::dlerror());
  }
  return cups;
}

}  // namespace

base::Result<const CupsLibrary*> cupsLibrary() {
  // Loaded once, by whichever thread asks first; the others wait for it (C++11 static init).
  static const base::Result<CupsLibrary> library = load();
  if (!library) {
    return library.error();
  }
  // Points into the static, so callers share it and must not free it.
  return &*library;
}

}  // namespace printer
