#include "printagent/certs/ec_key.hpp"

#include <fmt/format.h>

#include <optional>

namespace printagent::certs {
namespace {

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

}  // namespace

base::Result<base::ossl::PKeyPtr> generateP256Key() {
  base::ossl::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    return base::ossl::Failure("EVP_PKEY_Q_keygen");
  }
  return key;
}

base::Result<base::ossl::PKeyPtr> decodeSEC1Key(std::span<const unsigned char> der) {
  RETURN_IF_ERROR(checkSEC1Structure(der));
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

}  // namespace printagent::certs
