#include "httpcore/tls_context.hpp"

#include "base/openssl_ptr.hpp"
#include "base/quote.hpp"
#include "httpcore/test_support.hpp"
#include "support/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace httpcore {
namespace {

using testsupport::Certificates;
using testsupport::makeCertificates;
using testsupport::TempDir;
using ::testsupport::readFile;
using ::testsupport::writeFile;

/// What a client saw of a handshake with the server context.
struct Handshake {
  bool ok = false;
  std::string protocol;  // the ALPN protocol chosen, empty for none
  std::string version;
};

/// A client that trusts the CA file and offers the protocols.
struct ClientOptions {
  std::vector<std::string> offer;
  int maxVersion = 0;  // 0: the library's newest
};

// Runs a handshake between the server context and a fresh client over an in-memory BIO pair.
Handshake handshake(SSL_CTX* server, const std::string& caPath, const ClientOptions& options) {
  base::ossl::SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  EXPECT_EQ(SSL_CTX_load_verify_locations(clientCtx.get(), caPath.c_str(), nullptr), 1);
  SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);
  if (options.maxVersion != 0) {
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(clientCtx.get(), 0);
    SSL_CTX_set_min_proto_version(clientCtx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(clientCtx.get(), options.maxVersion);
  }
  std::string wire;
  for (const std::string& protocol : options.offer) {
    wire += static_cast<char>(protocol.size());
    wire += protocol;
  }
  if (!wire.empty()) {
    EXPECT_EQ(SSL_CTX_set_alpn_protos(clientCtx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                      static_cast<unsigned>(wire.size())),
              0);
  }

  base::ossl::SslPtr client(SSL_new(clientCtx.get()));
  base::ossl::SslPtr serverSsl(SSL_new(server));
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
  SSL_set_bio(client.get(), clientBio, clientBio);
  SSL_set_bio(serverSsl.get(), serverBio, serverBio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(serverSsl.get());
  SSL_set1_host(client.get(), "localhost");

  Handshake result;
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client.get());
    const int s = SSL_do_handshake(serverSsl.get());
    if (c == 1 && s == 1) {
      const unsigned char* selected = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(client.get(), &selected, &length);
      result.ok = true;
      result.protocol.assign(reinterpret_cast<const char*>(selected), length);
      result.version = SSL_get_version(client.get());
      break;
    }
    const int ce = SSL_get_error(client.get(), c);
    const int se = SSL_get_error(serverSsl.get(), s);
    const auto pending = [](int e) { return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_NONE; };
    if (!pending(ce) || !pending(se)) {
      break;
    }
  }
  ERR_clear_error();
  return result;
}

class ServerContext : public testing::Test {
 protected:
  void SetUp() override { paths_ = makeCertificates(tmp_.path()); }

  TempDir tmp_;
  Certificates paths_;
};

TEST_F(ServerContext, PicksTheServersFirstProtocolThatTheClientOffers) {
  struct Case {
    std::vector<std::string> serverProtocols;
    std::vector<std::string> offer;
    std::string want;
  };
  const std::vector<Case> cases{
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {{"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
      {{"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
      {{"h2", "http/1.1"}, {"spdy/3", "h2c"}, ""},
      {{"h2", "http/1.1"}, {}, ""},
      {{}, {"h2", "http/1.1"}, ""},
  };
  for (const Case& c : cases) {
    auto context = NewServerTLSContext(paths_.certPath, paths_.keyPath, c.serverProtocols);
    ASSERT_TRUE(context.has_value()) << context.error().message();
    const Handshake result = handshake(context->native_handle(), paths_.caPath, {c.offer});
    EXPECT_TRUE(result.ok) << base::QuoteList(c.offer);
    EXPECT_EQ(result.protocol, c.want) << base::QuoteList(c.offer);
  }
}

TEST_F(ServerContext, SpeaksOnlyTLS12AndTLS13) {
  auto context = NewServerTLSContext(paths_.certPath, paths_.keyPath, {"http/1.1"});
  ASSERT_TRUE(context.has_value()) << context.error().message();
  struct Case {
    int clientMax;
    bool ok;
    std::string version;
  };
  for (const Case& c : {Case{0, true, "TLSv1.3"}, Case{TLS1_2_VERSION, true, "TLSv1.2"},
                        Case{TLS1_1_VERSION, false, ""}, Case{TLS1_VERSION, false, ""}}) {
    const Handshake result = handshake(context->native_handle(), paths_.caPath, {{"http/1.1"}, c.clientMax});
    EXPECT_EQ(result.ok, c.ok) << c.clientMax;
    EXPECT_EQ(result.version, c.version) << c.clientMax;
  }
}

TEST_F(ServerContext, LoadsTheRestOfTheFileAsTheChain) {
  const auto bundle = tmp_ / "bundle.pem";
  writeFile(bundle, readFile(paths_.certPath) + readFile(paths_.caPath));
  auto context = NewServerTLSContext(bundle.string(), paths_.keyPath, {});
  ASSERT_TRUE(context.has_value()) << context.error().message();
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(context->native_handle(), &chain), 1);
  EXPECT_EQ(sk_X509_num(chain), 1);
  EXPECT_TRUE(handshake(context->native_handle(), paths_.caPath, {}).ok);
}

TEST_F(ServerContext, FailsWithTheFileAndTheReason) {
  const TempDir other;
  const Certificates otherPaths = makeCertificates(other.path());
  const std::string missing = (tmp_ / "missing.pem").string();
  const auto text = tmp_ / "text.pem";
  writeFile(text, "not pem\n");

  struct Case {
    std::string cert;
    std::string key;
    std::vector<std::string> protocols;
    std::string want;
  };
  const std::vector<Case> cases{
      {missing, paths_.keyPath, {}, "load TLS certificate " + missing + ": No such file or directory"},
      {paths_.certPath, missing, {}, "load TLS key " + missing + ": No such file or directory"},
      {text.string(), paths_.keyPath, {}, "load TLS certificate " + text.string() + ": PEM_read_bio_X509: no start line (Expecting: CERTIFICATE)"},
      {paths_.certPath, text.string(), {},
       "load TLS key " + text.string() + ": PEM_read_bio_PrivateKey: unsupported (No supported data to decode. Input type: PEM)"},
      {paths_.certPath, otherPaths.keyPath, {},
       "load TLS key " + otherPaths.keyPath + ": private key does not match the certificate in " + paths_.certPath},
      {paths_.certPath, paths_.keyPath, {"h2", ""}, "ALPN protocol name \"\" must be 1 to 255 bytes long"},
  };
  for (const Case& c : cases) {
    const auto context = NewServerTLSContext(c.cert, c.key, c.protocols);
    ASSERT_FALSE(context.has_value()) << c.want;
    EXPECT_EQ(context.error().message(), c.want);
  }
}

}  // namespace
}  // namespace httpcore
