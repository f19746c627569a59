#include "printagent/certs/x509_builder.hpp"

#include "base/quote.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <ctime>
#include <functional>

namespace printagent::certs {
namespace {

constexpr int kSerialBytes = 16;         // serial numbers are uniform below 2^128
constexpr std::size_t kKeyIdBytes = 20;  // RFC 7093 method 1: leftmost 160 bits of SHA-256

base::Status addExtension(X509* cert, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return base::ossl::Failure(fmt::format("X509_add1_ext_i2d({})", OBJ_nid2sn(nid)));
  }
  return {};
}

base::Status addKeyUsage(X509* cert, const std::vector<int>& bits) {
  base::ossl::Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage) {
    return base::ossl::Failure("ASN1_BIT_STRING_new");
  }
  for (const int bit : bits) {
    if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) {
      return base::ossl::Failure("ASN1_BIT_STRING_set_bit");
    }
  }
  return addExtension(cert, NID_key_usage, usage.get(), true);
}

base::Status addServerAuthUsage(X509* cert) {
  base::ossl::ExtendedKeyUsagePtr usage(sk_ASN1_OBJECT_new_null());
  // OBJ_nid2obj gives a static object; freeing the stack leaves it alone.
  if (!usage || sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    return base::ossl::Failure("sk_ASN1_OBJECT_push");
  }
  return addExtension(cert, NID_ext_key_usage, usage.get(), false);
}

// Basic constraints; a false cA is left out of the DER (DEFAULT FALSE), which makes the server
// certificate's value an empty SEQUENCE. A CA's path length of 0 lets it sign end-entity
// certificates only, so its key cannot mint intermediate CAs (RFC 5280 section 4.2.1.9).
base::Status addBasicConstraints(X509* cert, bool isCA, std::optional<long> pathLength) {
  base::ossl::BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) {
    return base::ossl::Failure("BASIC_CONSTRAINTS_new");
  }
  constraints->ca = isCA ? 0xFF : 0;
  if (pathLength) {
    constraints->pathlen = ASN1_INTEGER_new();
    if (constraints->pathlen == nullptr || ASN1_INTEGER_set(constraints->pathlen, *pathLength) != 1) {
      return base::ossl::Failure("ASN1_INTEGER_set");
    }
  }
  return addExtension(cert, NID_basic_constraints, constraints.get(), true);
}

base::Result<base::ossl::Asn1OctetStringPtr> octetString(std::span<const unsigned char> bytes) {
  base::ossl::Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
  if (!value || ASN1_OCTET_STRING_set(value.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return base::ossl::Failure("ASN1_OCTET_STRING_set");
  }
  return value;
}

// The subject key identifier of RFC 7093 method 1: the leftmost 160 bits of the SHA-256 hash
// of the subjectPublicKey BIT STRING's value (OpenSSL would take SHA-1).
base::Status addSubjectKeyId(X509* cert) {
  const ASN1_BIT_STRING* publicKey = X509_get0_pubkey_bitstr(cert);
  if (publicKey == nullptr) {
    return base::ossl::Failure("X509_get0_pubkey_bitstr");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(ASN1_STRING_get0_data(publicKey), static_cast<std::size_t>(ASN1_STRING_length(publicKey)),
                 digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    return base::ossl::Failure("EVP_Digest");
  }
  ASSIGN_OR_RETURN(const auto keyId, octetString({digest, kKeyIdBytes}));
  return addExtension(cert, NID_subject_key_identifier, keyId.get(), false);
}

// The authority key identifier: the issuer's subject key identifier alone, absent when the
// issuer has none.
base::Status addAuthorityKeyId(X509* cert, X509* issuer) {
  const ASN1_OCTET_STRING* issuerKeyId = X509_get0_subject_key_id(issuer);
  if (issuerKeyId == nullptr) {
    return {};
  }
  base::ossl::AuthorityKeyIdPtr authority(AUTHORITY_KEYID_new());
  if (!authority) {
    return base::ossl::Failure("AUTHORITY_KEYID_new");
  }
  authority->keyid = ASN1_OCTET_STRING_dup(issuerKeyId);
  if (authority->keyid == nullptr) {
    return base::ossl::Failure("ASN1_OCTET_STRING_dup");
  }
  return addExtension(cert, NID_authority_key_identifier, authority.get(), false);
}

base::Status pushName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  base::ossl::GeneralNamePtr name(GENERAL_NAME_new());
  if (!name) {
    ASN1_STRING_free(value);
    return base::ossl::Failure("GENERAL_NAME_new");
  }
  GENERAL_NAME_set0_value(name.get(), type, value);
  if (sk_GENERAL_NAME_push(names, name.get()) <= 0) {
    return base::ossl::Failure("sk_GENERAL_NAME_push");
  }
  (void)name.release();  // the stack owns it now
  return {};
}

// Subject alternative names: the DNS names, then the IP addresses (4 or 16 bytes).
base::Status addSubjectAltNames(X509* cert, const std::vector<std::string>& dnsNames,
                                const std::vector<IPAddress>& ips) {
  base::ossl::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) {
    return base::ossl::Failure("sk_GENERAL_NAME_new_null");
  }
  for (const std::string& dns : dnsNames) {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    if (value == nullptr || ASN1_STRING_set(value, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(value);
      return base::ossl::Failure("ASN1_STRING_set");
    }
    RETURN_IF_ERROR(pushName(names.get(), GEN_DNS, value));
  }
  for (const IPAddress& ip : ips) {
    ASSIGN_OR_RETURN(auto value, octetString(ip.sanBytes()));
    RETURN_IF_ERROR(pushName(names.get(), GEN_IPADD, value.release()));
  }
  return addExtension(cert, NID_subject_alt_name, names.get(), false);
}

base::Status setSubject(X509* cert, std::string_view organization, std::string_view commonName) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const auto add = [&](int nid, std::string_view value) {
    return X509_NAME_add_entry_by_NID(subject, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add(NID_organizationName, organization) || !add(NID_commonName, commonName)) {
    return base::ossl::Failure("X509_NAME_add_entry_by_NID");
  }
  return {};
}

base::Status setRandomSerial(X509* cert) {
  unsigned char bytes[kSerialBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return base::ossl::Failure("RAND_bytes");
  }
  base::ossl::BignumPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!number) {
    return base::ossl::Failure("BN_bin2bn");
  }
  base::ossl::Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!serial || X509_set_serialNumber(cert, serial.get()) != 1) {
    return base::ossl::Failure("X509_set_serialNumber");
  }
  return {};
}

// Validity from one reading of the clock: an hour back, and the given days ahead but not past
// the limit (0 for none).
base::Status setValidity(X509* cert, long days, std::time_t limit) {
  const std::time_t now = std::time(nullptr);
  const std::time_t notAfter = now + static_cast<std::time_t>(days) * 86400;
  if (ASN1_TIME_adj(X509_getm_notBefore(cert), now, 0, -3600) == nullptr) {
    return base::ossl::Failure("ASN1_TIME_adj");
  }
  if (ASN1_TIME_set(X509_getm_notAfter(cert), limit != 0 && limit < notAfter ? limit : notAfter) == nullptr) {
    return base::ossl::Failure("ASN1_TIME_set");
  }
  return {};
}

// The digest that goes with the signer's curve: SHA-256 for P-256 (and smaller), SHA-384 for
// P-384, SHA-512 for P-521.
const EVP_MD* signatureDigest(EVP_PKEY* signer) {
  const int bits = EVP_PKEY_get_bits(signer);
  if (bits > 384) {
    return EVP_sha512();
  }
  if (bits > 256) {
    return EVP_sha384();
  }
  return EVP_sha256();
}

base::Status checkIA5(const std::vector<std::string>& dnsNames) {
  for (const std::string& name : dnsNames) {
    for (const char c : name) {
      if (static_cast<unsigned char>(c) > 0x7F) {
        return base::Error(fmt::format("x509: {} cannot be encoded as an IA5String", base::Quote(name)));
      }
    }
  }
  return {};
}

}  // namespace

base::Result<base::ossl::X509Ptr> issueCertificate(const CertProfile& profile, EVP_PKEY* publicKey, X509* issuer,
                                                   EVP_PKEY* signerKey) {
  if (issuer != nullptr && EVP_PKEY_eq(signerKey, X509_get0_pubkey(issuer)) != 1) {
    ERR_clear_error();
    return base::Error("x509: provided PrivateKey doesn't match parent's PublicKey");
  }
  RETURN_IF_ERROR(checkIA5(profile.dnsNames));

  base::ossl::X509Ptr cert(X509_new());
  if (!cert) {
    return base::ossl::Failure("X509_new");
  }
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return base::ossl::Failure("X509_set_version");
  }
  RETURN_IF_ERROR(setRandomSerial(cert.get()));
  RETURN_IF_ERROR(setSubject(cert.get(), profile.organization, profile.commonName));
  X509_NAME* issuerName = issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get());
  if (X509_set_issuer_name(cert.get(), issuerName) != 1) {
    return base::ossl::Failure("X509_set_issuer_name");
  }
  RETURN_IF_ERROR(setValidity(cert.get(), profile.validDays, profile.notAfterLimit));
  if (X509_set_pubkey(cert.get(), publicKey) != 1) {
    return base::ossl::Failure("X509_set_pubkey");
  }

  // Extensions are added one by one, so OpenSSL adds none of its own.
  const std::function<base::Status()> steps[] = {
      [&] { return addKeyUsage(cert.get(), profile.keyUsageBits); },
      [&] { return profile.isCA ? base::Status() : addServerAuthUsage(cert.get()); },
      [&] { return addBasicConstraints(cert.get(), profile.isCA, profile.pathLength); },
      [&] { return profile.isCA ? addSubjectKeyId(cert.get()) : base::Status(); },
      [&] { return issuer != nullptr ? addAuthorityKeyId(cert.get(), issuer) : base::Status(); },
      [&] {
        return profile.dnsNames.empty() && profile.ips.empty()
                   ? base::Status()
                   : addSubjectAltNames(cert.get(), profile.dnsNames, profile.ips);
      },
  };
  for (const auto& step : steps) {
    RETURN_IF_ERROR(step());
  }
  if (X509_sign(cert.get(), signerKey, signatureDigest(signerKey)) <= 0) {
    return base::ossl::Failure("X509_sign");
  }
  return cert;
}

base::Result<base::ossl::X509Ptr> parseCertificate(std::span<const unsigned char> der) {
  const unsigned char* data = der.data();
  base::ossl::X509Ptr cert(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
  if (!cert) {
    return base::ossl::Failure("d2i_X509");
  }
  if (data != der.data() + der.size()) {
    return base::Error("x509: trailing data");
  }
  return cert;
}

base::Result<std::string> certificateDER(X509* cert) {
  unsigned char* data = nullptr;
  const int length = i2d_X509(cert, &data);
  if (length <= 0) {
    return base::ossl::Failure("i2d_X509");
  }
  const base::ossl::BytesPtr owned(data);
  return base::Result<std::string>(boost::system::in_place_value, reinterpret_cast<const char*>(data),
                                   static_cast<std::size_t>(length));
}

}  // namespace printagent::certs
