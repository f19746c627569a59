/*
 * Reads the first certificate of a PEM file and turns it into plain values that can be shown to a
 * person. readCertificateInfo decodes the block to DER and uses those bytes twice: parsed, for the
 * names and the end of validity, and unparsed, for the fingerprint. A file without a readable
 * certificate is an error, while a missing common name, name list or end date just leaves its
 * field empty or zero.
 */
#include "printagent/certs/cert_info.hpp"

#include "base/openssl_ptr.hpp"
#include "printagent/certs/pem.hpp"
#include "printagent/certs/x509_builder.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <string_view>

namespace printagent::certs {
namespace {

// The view borrows the ASN.1 string's memory and is valid no longer than the certificate or name
// list that owns it.
std::string_view asText(const ASN1_STRING* value) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<std::size_t>(ASN1_STRING_length(value))};
}

// An iPAddress name (4 or 16 bytes) in text form; empty for other lengths.
std::string ipText(const ASN1_STRING* octets) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const int length = ASN1_STRING_length(octets);
  const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC || ::inet_ntop(family, ASN1_STRING_get0_data(octets), text.data(), text.size()) == nullptr) {
    return {};
  }
  return text.data();
}

std::string commonNameOf(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  // Searching from -1 finds the first common name; further ones are ignored.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) {
    return {};
  }
  return std::string(asText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index))));
}

}  // namespace

// Appends to both lists without clearing them, so a caller that reuses its vectors keeps the
// earlier names.
void subjectAltNames(X509* cert, std::vector<std::string>& dnsNames, std::vector<std::string>& ipAddresses) {
  const base::ossl::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // A certificate without the extension is no error here, so nothing may stay in OpenSSL's error
  // queue for later calls.
  ERR_clear_error();
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      dnsNames.emplace_back(asText(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      if (std::string ip = ipText(name->d.iPAddress); !ip.empty()) {
        ipAddresses.push_back(std::move(ip));
      }
    }
  }
}

base::Result<CertificateInfo> readCertificateInfo(const std::string& path) {
  ASSIGN_OR_RETURN(const std::string der, readFirstPEMBlock(path, fmt::format("{}: no certificate", path)));
  ASSIGN_OR_RETURN(base::ossl::X509Ptr cert, parseCertificate(asBytes(der)));

  CertificateInfo info;
  info.commonName = commonNameOf(cert.get());
  subjectAltNames(cert.get(), info.dnsNames, info.ipAddresses);
  // Certificate times are UTC.
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &end) == 1) {
    // timegm takes the fields as UTC; mktime would shift the end by the local zone's offset.
    info.notAfter = ::timegm(&end);
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(asBytes(der).data(), der.size(), digest.data());
  for (unsigned char byte : digest) {
    // The colon goes in front of every pair but the first, giving "0A:FF" with none at the end.
    if (!info.sha256.empty()) {
      info.sha256.push_back(':');
    }
    info.sha256.append(fmt::format("{:02X}", byte));
  }
  return info;
}

}  // namespace printagent::certs
