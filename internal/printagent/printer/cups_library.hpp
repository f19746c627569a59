#pragma once

// libcups, loaded when the agent first asks the CUPS scheduler something. Linking it would load
// it and the libraries it pulls in (GnuTLS, Kerberos, Avahi, D-Bus, ...) at every start, with
// their initialisers, although most starts never ask CUPS anything.

#include "base/error.hpp"

#include <cups/cups.h>

namespace printer {

/// The functions of libcups that the agent calls, with libcups's own signatures.
struct CupsLibrary {
  decltype(&::cupsSetServer) setServer;
  decltype(&::cupsServer) server;
  decltype(&::cupsEncryption) encryption;
  decltype(&::cupsUser) user;
  decltype(&::cupsDoRequest) doRequest;
  decltype(&::cupsLastError) lastError;
  decltype(&::cupsLastErrorString) lastErrorString;
  decltype(&::httpConnect2) connect;
  decltype(&::httpSetTimeout) setTimeout;
  decltype(&::httpClose) close;
  decltype(&::httpAssembleURIf) assembleURIf;
  decltype(&::ippPort) port;
  decltype(&::ippNewRequest) newRequest;
  decltype(&::ippDelete) deleteMessage;
  decltype(&::ippAddString) addString;
  decltype(&::ippAddStrings) addStrings;
  decltype(&::ippAddInteger) addInteger;
  decltype(&::ippFindAttribute) findAttribute;
  decltype(&::ippGetCount) getCount;
  decltype(&::ippGetString) getString;
  decltype(&::ippGetInteger) getInteger;
};

/// libcups, opened with dlopen on the first call (which blocks while it loads: call it where
/// blocking is allowed) and kept for the life of the process. Fails with "cannot load the CUPS
/// client library NAME: reason" (cause errc::not_supported) when it or one of its functions is
/// missing.
base::Result<const CupsLibrary*> cupsLibrary();

}  // namespace printer
