#include "httpcore/tls_context.hpp"

#include "base/files.hpp"
#include "base/openssl_ptr.hpp"
#include "base/quote.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>

#include <cstring>

namespace httpcore {
namespace {

namespace ssl = boost::asio::ssl;
using Protocols = std::vector<std::string>;

// The cipher suites offered with TLS 1.2 (TLS 1.3 keeps OpenSSL's own list): forward secrecy
// and AEAD only.
constexpr const char* kTLS12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

// A memory BIO holding the whole file; the error names the path.
base::Result<base::ossl::BioPtr> readPEMFile(const std::string& path, std::string_view what) {
  const base::Result<std::string> bytes = base::ReadFile(path);
  if (!bytes) {
    // The reason without ReadFile's own "open PATH": the context names the file already.
    const boost::system::error_code cause = bytes.error().cause();
    return base::Error(fmt::format("load TLS {} {}: {}", what, path, cause.message()), cause);
  }
  base::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), bytes->data(), static_cast<int>(bytes->size())) != static_cast<int>(bytes->size())) {
    return base::ossl::Failure("BIO_write").Wrap(fmt::format("load TLS {} {}", what, path));
  }
  return bio;
}

// A key file with a passphrase is refused instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// The protocol list lives as long as the SSL_CTX: it is attached as ex_data and released by
// this function when the context is freed.
void freeProtocols(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Protocols*>(ptr); }

int protocolsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeProtocols);
  return index;
}

// RFC 7301: the server chooses; its list is in order of preference. The client's list is a
// sequence of length-prefixed names.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                   void* arg) {
  const auto& protocols = *static_cast<const Protocols*>(arg);
  for (const std::string& wanted : protocols) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int length = in[i];
      if (i + 1 + length > inlen) {
        break;
      }
      if (length == wanted.size() && std::memcmp(in + i + 1, wanted.data(), length) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

base::Status useCertificateChain(SSL_CTX* ctx, const std::string& certPath, base::ossl::X509Ptr& leaf) {
  ASSIGN_OR_RETURN(const base::ossl::BioPtr bio, readPEMFile(certPath, "certificate"));
  const auto context = fmt::format("load TLS certificate {}", certPath);
  leaf.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    return base::ossl::Failure("PEM_read_bio_X509").Wrap(context);
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return base::ossl::Failure("SSL_CTX_use_certificate").Wrap(context);
  }
  // Further blocks are the chain; the end of the file ends it.
  while (base::ossl::X509Ptr next{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add1_chain_cert(ctx, next.get()) != 1) {
      return base::ossl::Failure("SSL_CTX_add1_chain_cert").Wrap(context);
    }
  }
  ERR_clear_error();
  return {};
}

base::Status usePrivateKey(SSL_CTX* ctx, const std::string& keyPath, const std::string& certPath, X509* leaf) {
  ASSIGN_OR_RETURN(const base::ossl::BioPtr bio, readPEMFile(keyPath, "key"));
  const auto context = fmt::format("load TLS key {}", keyPath);
  base::ossl::PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr));
  if (!key) {
    return base::ossl::Failure("PEM_read_bio_PrivateKey").Wrap(context);
  }
  if (EVP_PKEY_eq(key.get(), X509_get0_pubkey(leaf)) != 1) {
    ERR_clear_error();
    return base::Error(fmt::format("load TLS key {}: private key does not match the certificate in {}", keyPath, certPath));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return base::ossl::Failure("SSL_CTX_use_PrivateKey").Wrap(context);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return base::ossl::Failure("SSL_CTX_check_private_key").Wrap(context);
  }
  return {};
}

base::Status setALPN(SSL_CTX* ctx, Protocols protocols) {
  if (protocols.empty()) {
    return {};
  }
  for (const std::string& protocol : protocols) {
    if (protocol.empty() || protocol.size() > 255) {
      return base::Error(fmt::format("ALPN protocol name {} must be 1 to 255 bytes long", base::Quote(protocol)));
    }
  }
  const int index = protocolsIndex();
  if (index < 0) {
    return base::ossl::Failure("SSL_CTX_get_ex_new_index");
  }
  auto owned = std::make_unique<Protocols>(std::move(protocols));
  if (SSL_CTX_set_ex_data(ctx, index, owned.get()) != 1) {
    return base::ossl::Failure("SSL_CTX_set_ex_data");
  }
  SSL_CTX_set_alpn_select_cb(ctx, &selectProtocol, owned.release());
  return {};
}

base::Status configureProtocols(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return base::ossl::Failure("SSL_CTX_set_min_proto_version");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1) {
    return base::ossl::Failure("SSL_CTX_set_cipher_list");
  }
  return {};
}

base::Status configure(SSL_CTX* ctx, const std::string& certPath, const std::string& keyPath, Protocols protocols) {
  RETURN_IF_ERROR(configureProtocols(ctx));
  base::ossl::X509Ptr leaf;
  RETURN_IF_ERROR(useCertificateChain(ctx, certPath, leaf));
  RETURN_IF_ERROR(usePrivateKey(ctx, keyPath, certPath, leaf.get()));
  return setALPN(ctx, std::move(protocols));
}

base::Status configure(SSL_CTX* ctx, X509* leaf, std::span<X509* const> chain, EVP_PKEY* key, Protocols protocols) {
  RETURN_IF_ERROR(configureProtocols(ctx));
  if (SSL_CTX_use_certificate(ctx, leaf) != 1) {
    return base::ossl::Failure("SSL_CTX_use_certificate");
  }
  for (X509* cert : chain) {
    if (SSL_CTX_add1_chain_cert(ctx, cert) != 1) {
      return base::ossl::Failure("SSL_CTX_add1_chain_cert");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    return base::ossl::Failure("SSL_CTX_use_PrivateKey");
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return base::ossl::Failure("SSL_CTX_check_private_key");
  }
  return setALPN(ctx, std::move(protocols));
}

// A server context configured by the function; only SSL_CTX_new throws (out of memory).
template <class Configure>
base::Result<ssl::context> newServerContext(Configure&& configureContext) {
  try {
    ssl::context context(ssl::context::tls_server);
    RETURN_IF_ERROR(configureContext(context.native_handle()));
    return context;
  } catch (const boost::system::system_error& e) {
    return base::Error(e.what(), e.code());
  }
}

}  // namespace

base::Result<ssl::context> NewServerTLSContext(const std::string& certPath, const std::string& keyPath,
                                               std::vector<std::string> alpnProtocols) {
  return newServerContext([&](SSL_CTX* ctx) { return configure(ctx, certPath, keyPath, std::move(alpnProtocols)); });
}

base::Result<ssl::context> NewServerTLSContext(X509* leaf, std::span<X509* const> chain, EVP_PKEY* key,
                                               std::vector<std::string> alpnProtocols) {
  return newServerContext([&](SSL_CTX* ctx) { return configure(ctx, leaf, chain, key, std::move(alpnProtocols)); });
}

}  // namespace httpcore
