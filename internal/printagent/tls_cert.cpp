#include "printagent/tls_cert.hpp"

#include "base/base64.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/tls.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace printagent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCertLabel = "CERTIFICATE";
constexpr std::string_view kECKeyLabel = "EC PRIVATE KEY";
constexpr std::string_view kCertDirName = "brelin-print-agent";
constexpr std::string_view kOrganization = "Brelin";
constexpr std::string_view kCACommonName = "Brelin Print Agent Local CA";
constexpr std::string_view kServerCommonName = "Brelin Print Agent";
constexpr long kCAValidDays = 3650;
constexpr long kServerValidDays = 825;
constexpr int kSerialBytes = 16;  // serial numbers are uniform below 2^128
constexpr std::size_t kKeyIdBytes = 20;  // RFC 7093 method 1: leftmost 160 bits of SHA-256

// ---- paths and files ----

base::Error systemError(std::string_view op, std::string_view path, int err) {
  const boost::system::error_code ec(err, boost::system::system_category());
  return base::Error(fmt::format("{} {}: {}", op, path, ec.message()), ec);
}

// Joins two paths with one separator and cleans the result lexically (doubled separators, "."
// and ".." elements), as the certificate directory and its file names are formed.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined = (fs::path(dir) / fs::path(name)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') {
    joined.pop_back();
  }
  return joined;
}

// Creates the directory and every missing parent with mode 0700; an existing directory is
// left as it is.
base::Status makeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return systemError("mkdir", path, ENOTDIR);
  }
  const std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (auto made = makeDirectories(parent); !made) {
      return made;
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return systemError("mkdir", path, err);
  }
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return systemError("open", path, errno);
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) {
    return systemError("read", path, EIO);
  }
  return base::Result<std::string>(boost::system::in_place_value, std::move(contents).str());
}

base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Replaces the file's contents atomically: a temporary file in the same directory gets the
// bytes and the mode (0600 for a new file, the old bits for an existing one), is flushed to
// disk and renamed over the path. A crash or a full disk leaves the old file or the new one,
// never a truncated key that would stop every later start.
base::Status replaceFile(const std::string& path, std::string_view contents) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Writing through a symlink changes its target, so the target is what gets replaced.
    std::error_code ec;
    if (auto resolved = fs::canonical(path, ec); !ec) {
      target = resolved.string();
    }
  }
  bool existing = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return systemError("open", path, EISDIR);
    }
    existing = true;
  }

  const fs::path targetPath(target);
  const std::string dir = targetPath.has_parent_path() ? targetPath.parent_path().string() : ".";
  std::string tempPath = fmt::format("{}/.{}.tmp-XXXXXX", dir, targetPath.filename().string());
  const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return systemError("open", path, errno);
  }
  auto fail = [&](base::Error error) -> base::Status {
    ::close(fd);
    ::unlink(tempPath.c_str());
    return error;
  };
  if (existing && ::fchmod(fd, st.st_mode & 07777) != 0) {
    return fail(systemError("chmod", path, errno));
  }
  if (auto written = writeAll(fd, contents, path); !written) {
    return fail(written.error());
  }
  if (::fsync(fd) != 0) {
    return fail(systemError("sync", path, errno));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tempPath.c_str());
    return systemError("close", path, err);
  }
  if (::rename(tempPath.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tempPath.c_str());
    return systemError("rename", path, err);
  }
  // Make the rename itself durable; the file is in place either way, so this is best effort.
  if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

// ---- PEM (RFC 7468) ----

std::string encodePEM(std::string_view label, std::span<const unsigned char> der) {
  constexpr std::size_t kBytesPerLine = 48;  // 64 base64 characters
  std::string pem = fmt::format("-----BEGIN {}-----\n", label);
  unsigned char line[65];
  for (std::size_t offset = 0; offset < der.size(); offset += kBytesPerLine) {
    const std::size_t n = std::min(kBytesPerLine, der.size() - offset);
    const int written = EVP_EncodeBlock(line, der.data() + offset, static_cast<int>(n));
    pem.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(written)).push_back('\n');
  }
  fmt::format_to(std::back_inserter(pem), "-----END {}-----\n", label);
  return pem;
}

// The contents of the first well-formed PEM block in the text, whatever its label; text
// around it, its headers and later blocks are ignored.
std::optional<std::string> firstPEMBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t from = 0;
  while (true) {
    const std::size_t begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) {
      return std::nullopt;
    }
    from = begin + kBegin.size();
    if (begin != 0 && text[begin - 1] != '\n') {
      continue;
    }
    const std::size_t lineEnd = text.find('\n', begin);
    if (lineEnd == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view typeLine = text.substr(begin + kBegin.size(), lineEnd - begin - kBegin.size());
    while (!typeLine.empty() && (typeLine.back() == '\r' || typeLine.back() == ' ' || typeLine.back() == '\t')) {
      typeLine.remove_suffix(1);
    }
    if (!typeLine.ends_with(kDashes)) {
      continue;
    }
    const std::string endLine = fmt::format("-----END {}", typeLine);

    // Body lines up to the end line; "Name: value" headers before the data are skipped.
    std::string base64;
    bool inHeaders = true;
    bool ended = false;
    std::size_t pos = lineEnd + 1;
    while (pos < text.size()) {
      std::size_t next = text.find('\n', pos);
      if (next == std::string_view::npos) {
        next = text.size();
      }
      std::string_view line = text.substr(pos, next - pos);
      pos = next + 1;
      if (line.starts_with(endLine)) {
        ended = true;
        break;
      }
      if (inHeaders && line.find(':') != std::string_view::npos) {
        continue;
      }
      inHeaders = false;
      for (const char c : line) {
        if (c != ' ' && c != '\t' && c != '\r') {
          base64.push_back(c);
        }
      }
    }
    if (!ended) {
      continue;
    }
    if (auto decoded = base::DecodeBase64(base64)) {
      return decoded;
    }
  }
}

// The contents of the file's first PEM block: a read error as it is, the given error when the
// file holds no PEM block.
base::Result<std::string> readFirstPEMBlock(const std::string& path, std::string_view noBlock) {
  auto file = readFile(path);
  if (!file) {
    return file.error();
  }
  auto der = firstPEMBlock(*file);
  if (!der) {
    return base::Error(std::string(noBlock));
  }
  return base::Result<std::string>(boost::system::in_place_value, std::move(*der));
}

std::span<const unsigned char> asBytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// ---- keys ----

base::Result<base::ossl::PKeyPtr> generateP256Key() {
  base::ossl::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    return base::ossl::Failure("EVP_PKEY_Q_keygen");
  }
  return key;
}

// One DER header: the tag and the content of the element that starts the bytes.
struct DerElement {
  unsigned char tag = 0;
  std::span<const unsigned char> content;
  std::span<const unsigned char> rest;
};

std::optional<DerElement> readDer(std::span<const unsigned char> der) {
  if (der.size() < 2) {
    return std::nullopt;
  }
  std::size_t length = der[1];
  std::size_t header = 2;
  if ((length & 0x80) != 0) {
    const std::size_t lengthBytes = length & 0x7f;
    if (lengthBytes == 0 || lengthBytes > 4 || der.size() < 2 + lengthBytes) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) {
      length = (length << 8) | der[2 + i];
    }
    header += lengthBytes;
  }
  if (der.size() - header < length) {
    return std::nullopt;
  }
  return DerElement{der[0], der.subspan(header, length), der.subspan(header + length)};
}

// SEC 1 keys start with version 1; PKCS #8 and PKCS #1 keys, which the decoder would also take,
// start with version 0 and are refused.
base::Status checkSEC1Structure(std::span<const unsigned char> der) {
  constexpr unsigned char kSequence = 0x30;
  constexpr unsigned char kInteger = 0x02;
  const auto outer = readDer(der);
  const auto version = outer && outer->tag == kSequence ? readDer(outer->content) : std::nullopt;
  if (!version || version->tag != kInteger || version->content.size() != 1) {
    return base::Error("x509: failed to parse EC private key: not an ECPrivateKey structure");
  }
  if (version->content[0] == 1) {
    return {};
  }
  const auto second = readDer(version->rest);
  if (version->content[0] == 0 && second && second->tag == kSequence) {
    return base::Error("x509: failed to parse EC private key: a PKCS #8 key, not SEC 1");
  }
  if (version->content[0] == 0 && second && second->tag == kInteger) {
    return base::Error("x509: failed to parse EC private key: a PKCS #1 RSA key, not SEC 1");
  }
  return base::Error(fmt::format("x509: unknown EC private key version {}", version->content[0]));
}

base::Result<base::ossl::PKeyPtr> decodeSEC1Key(std::span<const unsigned char> der) {
  if (auto checked = checkSEC1Structure(der); !checked) {
    return checked.error();
  }
  EVP_PKEY* decoded = nullptr;
  base::ossl::DecoderCtxPtr ctx(
      OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) {
    return base::ossl::Failure("OSSL_DECODER_CTX_new_for_pkey");
  }
  const unsigned char* data = der.data();
  std::size_t length = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &data, &length) != 1 || decoded == nullptr) {
    return base::ossl::Failure("OSSL_DECODER_from_data");
  }
  return base::ossl::PKeyPtr(decoded);
}

base::Result<std::string> encodeSEC1Key(EVP_PKEY* key) {
  base::ossl::EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return base::ossl::Failure("OSSL_ENCODER_CTX_new_for_pkey");
  }
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
    return base::ossl::Failure("OSSL_ENCODER_to_data");
  }
  const base::ossl::BytesPtr owned(data);
  return base::Result<std::string>(boost::system::in_place_value, reinterpret_cast<const char*>(data), length);
}

// ---- certificates ----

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

// What distinguishes the CA certificate from the server certificate.
struct CertProfile {
  std::string_view commonName;
  bool isCA = false;
  long validDays = 0;
  std::vector<int> keyUsageBits;  // bit numbers of RFC 5280 section 4.2.1.3
  std::vector<std::string> dnsNames;
  std::vector<IPAddress> ips;
};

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

// Basic constraints without a path length; a false cA is left out of the DER (DEFAULT FALSE),
// which makes the server certificate's value an empty SEQUENCE.
base::Status addBasicConstraints(X509* cert, bool isCA) {
  base::ossl::BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) {
    return base::ossl::Failure("BASIC_CONSTRAINTS_new");
  }
  constraints->ca = isCA ? 0xFF : 0;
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
  auto keyId = octetString({digest, kKeyIdBytes});
  if (!keyId) {
    return keyId.error();
  }
  return addExtension(cert, NID_subject_key_identifier, keyId->get(), false);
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
    if (auto pushed = pushName(names.get(), GEN_DNS, value); !pushed) {
      return pushed;
    }
  }
  for (const IPAddress& ip : ips) {
    auto value = octetString(ip.sanBytes());
    if (!value) {
      return value.error();
    }
    if (auto pushed = pushName(names.get(), GEN_IPADD, value->release()); !pushed) {
      return pushed;
    }
  }
  return addExtension(cert, NID_subject_alt_name, names.get(), false);
}

base::Status setSubject(X509* cert, std::string_view commonName) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const auto add = [&](int nid, std::string_view value) {
    return X509_NAME_add_entry_by_NID(subject, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add(NID_organizationName, kOrganization) || !add(NID_commonName, commonName)) {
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

// Validity from one reading of the clock: an hour back, and the given days ahead.
base::Status setValidity(X509* cert, long days) {
  const std::time_t now = std::time(nullptr);
  if (ASN1_TIME_adj(X509_getm_notBefore(cert), now, 0, -3600) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert), now, static_cast<int>(days), 0) == nullptr) {
    return base::ossl::Failure("ASN1_TIME_adj");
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

// Builds and signs a certificate for the public key. Without an issuer it is self-signed by
// signerKey; with one, signerKey must be the issuer's key.
base::Result<base::ossl::X509Ptr> issueCertificate(const CertProfile& profile, EVP_PKEY* publicKey, X509* issuer,
                                             EVP_PKEY* signerKey) {
  if (issuer != nullptr && EVP_PKEY_eq(signerKey, X509_get0_pubkey(issuer)) != 1) {
    ERR_clear_error();
    return base::Error("x509: provided PrivateKey doesn't match parent's PublicKey");
  }
  if (auto ascii = checkIA5(profile.dnsNames); !ascii) {
    return ascii.error();
  }

  base::ossl::X509Ptr cert(X509_new());
  if (!cert) {
    return base::ossl::Failure("X509_new");
  }
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return base::ossl::Failure("X509_set_version");
  }
  if (auto status = setRandomSerial(cert.get()); !status) {
    return status.error();
  }
  if (auto status = setSubject(cert.get(), profile.commonName); !status) {
    return status.error();
  }
  X509_NAME* issuerName = issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get());
  if (X509_set_issuer_name(cert.get(), issuerName) != 1) {
    return base::ossl::Failure("X509_set_issuer_name");
  }
  if (auto status = setValidity(cert.get(), profile.validDays); !status) {
    return status.error();
  }
  if (X509_set_pubkey(cert.get(), publicKey) != 1) {
    return base::ossl::Failure("X509_set_pubkey");
  }

  // Extensions are added one by one, so OpenSSL adds none of its own.
  const std::function<base::Status()> steps[] = {
      [&] { return addKeyUsage(cert.get(), profile.keyUsageBits); },
      [&] { return profile.isCA ? base::Status() : addServerAuthUsage(cert.get()); },
      [&] { return addBasicConstraints(cert.get(), profile.isCA); },
      [&] { return profile.isCA ? addSubjectKeyId(cert.get()) : base::Status(); },
      [&] { return issuer != nullptr ? addAuthorityKeyId(cert.get(), issuer) : base::Status(); },
      [&] {
        return profile.dnsNames.empty() && profile.ips.empty()
                   ? base::Status()
                   : addSubjectAltNames(cert.get(), profile.dnsNames, profile.ips);
      },
  };
  for (const auto& step : steps) {
    if (auto status = step(); !status) {
      return status.error();
    }
  }
  if (X509_sign(cert.get(), signerKey, signatureDigest(signerKey)) <= 0) {
    return base::ossl::Failure("X509_sign");
  }
  return cert;
}

base::Result<LocalCA> createCA(const std::string& keyPath, const std::string& certPath) {
  auto key = generateP256Key();
  if (!key) {
    return key.error();
  }
  const CertProfile profile{
      .commonName = kCACommonName,
      .isCA = true,
      .validDays = kCAValidDays,
      .keyUsageBits = {5, 6},  // keyCertSign, cRLSign
      .dnsNames = {},
      .ips = {},
  };
  auto cert = issueCertificate(profile, key->get(), nullptr, key->get());
  if (!cert) {
    return cert.error();
  }
  auto der = certificateDER(cert->get());
  if (!der) {
    return der.error();
  }
  if (auto written = writePEMCert(certPath, asBytes(*der)); !written) {
    return written.error();
  }
  if (auto written = writeECPrivateKey(keyPath, key->get()); !written) {
    return written.error();
  }
  auto parsed = parseCertificate(asBytes(*der));
  if (!parsed) {
    return parsed.error();
  }
  return LocalCA{std::move(*key), std::move(*parsed)};
}

// The server certificate's names: localhost, 127.0.0.1 and ::1, then the list's entries,
// each address and name once.
void collectServerNames(const std::vector<std::string>& sans, std::vector<std::string>& dnsNames,
                        std::vector<IPAddress>& ips) {
  dnsNames = {"localhost"};
  ips = {*parseIP("127.0.0.1"), *parseIP("::1")};
  for (const std::string& entry : sans) {
    const std::string_view trimmed = base::TrimSpace(entry);
    if (trimmed.empty()) {
      continue;
    }
    if (auto ip = parseIP(trimmed)) {
      appendUniqueIP(ips, *ip);
    } else {
      appendUniqueString(dnsNames, trimmed);
    }
  }
}

// Strict dotted decimal: four parts 0 to 255, no leading zeros.
std::optional<std::array<unsigned char, 4>> parseIPv4(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      if (++digits > 3) {
        return std::nullopt;
      }
    }
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) {
      return std::nullopt;
    }
    bytes[part] = static_cast<unsigned char>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  return bytes;
}

IPAddress mappedIPv4(std::span<const unsigned char> v4) {
  IPAddress ip;
  ip.bytes[10] = 0xFF;
  ip.bytes[11] = 0xFF;
  std::copy(v4.begin(), v4.end(), ip.bytes.begin() + 12);
  return ip;
}

}  // namespace

// ---- IP addresses ----

bool IPAddress::isV4() const noexcept {
  constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::span<const unsigned char> IPAddress::sanBytes() const noexcept {
  return isV4() ? std::span<const unsigned char>(bytes).subspan(12) : std::span<const unsigned char>(bytes);
}

std::optional<IPAddress> parseIP(std::string_view text) {
  if (auto v4 = parseIPv4(text)) {
    return mappedIPv4(*v4);
  }
  if (text.find(':') == std::string_view::npos || text.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  // The embedded dotted IPv4 tail, if any, must be strict dotted decimal too.
  if (const std::size_t colon = text.rfind(':'); text.find('.', colon) != std::string_view::npos) {
    if (!parseIPv4(text.substr(colon + 1))) {
      return std::nullopt;
    }
  }
  IPAddress ip;
  const std::string copy(text);
  if (::inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) != 1) {
    return std::nullopt;
  }
  return ip;
}

std::optional<IPAddress> ipFromBytes(std::span<const unsigned char> bytes) {
  if (bytes.size() == 4) {
    return mappedIPv4(bytes);
  }
  if (bytes.size() == 16) {
    IPAddress ip;
    std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

void appendUniqueIP(std::vector<IPAddress>& list, const IPAddress& ip) {
  if (std::find(list.begin(), list.end(), ip) == list.end()) {
    list.push_back(ip);
  }
}

// ---- certificate directory and local CA ----

base::Result<std::string> DefaultCertDir() {
  const char* home = std::getenv("HOME");
  const bool haveHome = home != nullptr && *home != '\0';
#ifdef __APPLE__
  if (!haveHome) {
    return base::Error("$HOME is not defined");
  }
  const std::string configDir = joinPath(home, "Library/Application Support");
#else
  std::string configDir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    configDir = xdg;
  } else if (haveHome) {
    configDir = joinPath(home, ".config");
  } else {
    return base::Error("$HOME is not defined");
  }
#endif
  return base::Result<std::string>(boost::system::in_place_value, joinPath(configDir, kCertDirName));
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Result<LocalCA> loadOrCreateCA(const std::string& keyPath, const std::string& certPath, bool newCA) {
  if (!newCA && fileExists(keyPath) && fileExists(certPath)) {
    return loadCA(keyPath, certPath);
  }
  return createCA(keyPath, certPath);
}

base::Result<LocalCA> loadCA(const std::string& keyPath, const std::string& certPath) {
  auto keyDER = readFirstPEMBlock(keyPath, "invalid CA key pem");
  if (!keyDER) {
    return keyDER.error();
  }
  auto key = decodeSEC1Key(asBytes(*keyDER));
  if (!key) {
    return key.error();
  }
  auto certDER = readFirstPEMBlock(certPath, "invalid CA cert pem");
  if (!certDER) {
    return certDER.error();
  }
  auto cert = parseCertificate(asBytes(*certDER));
  if (!cert) {
    return cert.error();
  }
  return LocalCA{std::move(*key), std::move(*cert)};
}

base::Status writePEMCert(const std::string& path, std::span<const unsigned char> der) {
  return replaceFile(path, encodePEM(kCertLabel, der));
}

base::Status writeECPrivateKey(const std::string& path, EVP_PKEY* key) {
  auto der = encodeSEC1Key(key);
  if (!der) {
    return der.error();
  }
  return replaceFile(path, encodePEM(kECKeyLabel, asBytes(*der)));
}

// ---- server certificate ----

std::vector<std::string> parseSANList(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      names.emplace_back(piece);
    }
    if (comma == std::string_view::npos) {
      return names;
    }
    text.remove_prefix(comma + 1);
  }
}

std::vector<std::string> BuildTLSSANs(std::string_view bindHost, std::string_view extraSANs) {
  std::vector<std::string> sans = parseSANList(extraSANs);
  if (bindsAllInterfaces(bindHost)) {
    for (std::string& address : LocalIPv4SANs()) {
      sans.push_back(std::move(address));
    }
  }
  return sans;
}

bool CertMissingSANs(const std::string& certPath, const std::vector<std::string>& sans) {
  if (!fileExists(certPath)) {
    return false;
  }
  auto file = readFile(certPath);
  if (!file) {
    return false;
  }
  const auto der = firstPEMBlock(*file);
  if (!der) {
    return true;
  }
  auto cert = parseCertificate(asBytes(*der));
  if (!cert) {
    return true;
  }

  std::vector<std::string_view> dnsNames;
  std::vector<IPAddress> ips;
  const base::ossl::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert->get(), NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                            static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_STRING* octets = name->d.iPAddress;
      if (auto ip = ipFromBytes({ASN1_STRING_get0_data(octets), static_cast<std::size_t>(ASN1_STRING_length(octets))})) {
        ips.push_back(*ip);
      }
    }
  }

  for (const std::string& entry : sans) {
    const std::string_view wanted = base::TrimSpace(entry);
    if (wanted.empty()) {
      continue;
    }
    const auto ip = parseIP(wanted);
    const bool present = ip ? std::find(ips.begin(), ips.end(), *ip) != ips.end()
                            : std::find(dnsNames.begin(), dnsNames.end(), wanted) != dnsNames.end();
    if (!present) {
      return true;
    }
  }
  return false;
}

base::Result<CertPaths> EnsureLocalhostCert(std::string_view dir, const std::vector<std::string>& sans, bool force) {
  std::string certDir(dir);
  if (base::TrimSpace(dir).empty()) {
    auto defaultDir = DefaultCertDir();
    if (!defaultDir) {
      return defaultDir.error();
    }
    certDir = std::move(*defaultDir);
  }
  if (auto made = makeDirectories(certDir); !made) {
    return made.error();
  }
  CertPaths paths{joinPath(certDir, "cert.pem"), joinPath(certDir, "key.pem"), joinPath(certDir, "ca.pem")};
  const std::string caKeyPath = joinPath(certDir, "ca-key.pem");

  if (!force && fileExists(paths.certPath) && fileExists(paths.keyPath) && fileExists(paths.caPath) &&
      fileExists(caKeyPath)) {
    return paths;
  }

  auto ca = loadOrCreateCA(caKeyPath, paths.caPath, !fileExists(paths.caPath));
  if (!ca) {
    return ca.error();
  }
  auto key = generateP256Key();
  if (!key) {
    return key.error();
  }
  CertProfile profile{
      .commonName = kServerCommonName,
      .isCA = false,
      .validDays = kServerValidDays,
      .keyUsageBits = {0, 2},  // digitalSignature, keyEncipherment
      .dnsNames = {},
      .ips = {},
  };
  collectServerNames(sans, profile.dnsNames, profile.ips);
  auto cert = issueCertificate(profile, key->get(), ca->cert.get(), ca->key.get());
  if (!cert) {
    return cert.error();
  }
  auto der = certificateDER(cert->get());
  if (!der) {
    return der.error();
  }
  if (auto written = writePEMCert(paths.certPath, asBytes(*der)); !written) {
    return written.error();
  }
  if (auto written = writeECPrivateKey(paths.keyPath, key->get()); !written) {
    return written.error();
  }
  return paths;
}

}  // namespace printagent
