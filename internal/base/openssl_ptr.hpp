#pragma once

#include "base/error.hpp"

#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace base::ossl {

/// A deleter that hands an OpenSSL object back to its free function.
template <auto FreeFn>
struct Deleter {
  template <class T>
  void operator()(T* object) const noexcept {
    FreeFn(object);
  }
};

template <class T, auto FreeFn>
using Ptr = std::unique_ptr<T, Deleter<FreeFn>>;

using PKeyPtr = Ptr<EVP_PKEY, &EVP_PKEY_free>;
using X509Ptr = Ptr<X509, &X509_free>;
using BioPtr = Ptr<BIO, &BIO_free_all>;
using BignumPtr = Ptr<BIGNUM, &BN_free>;
using Asn1IntegerPtr = Ptr<ASN1_INTEGER, &ASN1_INTEGER_free>;
using Asn1BitStringPtr = Ptr<ASN1_BIT_STRING, &ASN1_BIT_STRING_free>;
using Asn1OctetStringPtr = Ptr<ASN1_OCTET_STRING, &ASN1_OCTET_STRING_free>;
using BasicConstraintsPtr = Ptr<BASIC_CONSTRAINTS, &BASIC_CONSTRAINTS_free>;
using AuthorityKeyIdPtr = Ptr<AUTHORITY_KEYID, &AUTHORITY_KEYID_free>;
using GeneralNamePtr = Ptr<GENERAL_NAME, &GENERAL_NAME_free>;
using GeneralNamesPtr = Ptr<GENERAL_NAMES, &GENERAL_NAMES_free>;
using ExtendedKeyUsagePtr = Ptr<EXTENDED_KEY_USAGE, &EXTENDED_KEY_USAGE_free>;
using EncoderCtxPtr = Ptr<OSSL_ENCODER_CTX, &OSSL_ENCODER_CTX_free>;
using DecoderCtxPtr = Ptr<OSSL_DECODER_CTX, &OSSL_DECODER_CTX_free>;
using SslCtxPtr = Ptr<SSL_CTX, &SSL_CTX_free>;
using SslPtr = Ptr<SSL, &SSL_free>;
using SslSessionPtr = Ptr<SSL_SESSION, &SSL_SESSION_free>;

/// Releases bytes that OpenSSL allocated for the caller (OPENSSL_free is a macro).
inline void FreeBytes(unsigned char* bytes) noexcept { OPENSSL_free(bytes); }

/// Bytes that OpenSSL allocated and the caller must release.
using BytesPtr = Ptr<unsigned char, &FreeBytes>;

/// The error of a failed OpenSSL call: "CALL: reason (detail)" from the oldest entry of the
/// thread's OpenSSL error queue ("CALL: failed" when the queue is empty), which is then
/// cleared. The cause is the packed OpenSSL error code in Asio's SSL category.
inline base::Error Failure(std::string_view call) {
  const char* data = nullptr;
  int flags = 0;
  const unsigned long code = ERR_peek_error_data(&data, &flags);
  std::string detail = (flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0' ? data : "";
  ERR_clear_error();
  if (code == 0) {
    return base::Error(fmt::format("{}: failed", call));
  }
  const char* reason = ERR_reason_error_string(code);
  std::string text = fmt::format("{}: {}", call, reason != nullptr ? reason : fmt::format("error {:#x}", code));
  if (!detail.empty()) {
    fmt::format_to(std::back_inserter(text), " ({})", detail);
  }
  return base::Error(std::move(text),
                     boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category()));
}

}  // namespace base::ossl
