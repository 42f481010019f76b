// SPDX-License-Identifier: Apache-2.0
#include "agent/client_source.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

/// A key and its self-signed certificate, as PEM texts.
struct Pem {
  std::string certificate;
  std::string key;
};

Pem newPair() {
  const Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const Certificate certificate(X509_new(), X509_free);
  X509_set_version(certificate.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key.get());
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  const auto text = [](auto&& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  };
  return {text([&](BIO* b) { PEM_write_bio_X509(b, certificate.get()); }),
          text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

class Sources : public ScratchDir {
 protected:
  /// Replaces `name` at once, as a rotation does.
  void put(const char* name, const std::string& text) const {
    std::ofstream(path(name) + ".new") << text;
    std::filesystem::rename(path(name) + ".new", path(name));
  }
  void fifo(const char* name) const {
    std::filesystem::remove(path(name));
    ASSERT_EQ(::mkfifo(path(name).c_str(), 0600), 0);
  }
};

}  // namespace

// Read again at each request once rotation is on; a file that cannot be
// read keeps the last token, said once until it can be read again.
TEST_F(Sources, TheTokenFromItsFileAtEachRequest) {
  Secrets secrets;
  put("token", "first\n");
  TokenSource source("first", path("token"), secrets);
  put("token", "second");
  EXPECT_EQ(source.refresh(), std::nullopt);
  EXPECT_EQ(source.token(), "first") << "read again before rotation is on";
  source.rotateFromNowOn();
  struct Step {
    const char* content;  // nullptr: the file becomes a FIFO
    const char* token;
    bool line;
  };
  const Step steps[] = {
      {"second\n", "second", false}, {nullptr, "second", true}, {nullptr, "second", false},
      {" \n", "second", false},      {"third", "third", false}, {" \n", "third", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.content == nullptr ? "fifo" : step.content);
    if (step.content != nullptr)
      put("token", step.content);
    else if (!std::filesystem::is_fifo(path("token")))
      fifo("token");
    const auto line = source.refresh();
    EXPECT_EQ(source.token(), step.token);
    EXPECT_EQ(line.has_value(), step.line) << line.value_or("");
  }
  // The two last tokens are masked; the one before them no longer.
  EXPECT_EQ(secrets.mask("second third first"), "*** *** first");
}

// The client certificate and key: read again at each request once
// rotation is on, parsed again only when they changed; a pair that cannot
// be read or does not match keeps the last one, with one line.
TEST_F(Sources, TheClientIdentityFromItsFilesAtEachRequest) {
  const Pem first = newPair();
  const Pem next = newPair();
  put("client.crt", first.certificate);
  put("client.key", first.key);
  ClientSettings settings;
  settings.clientCertificate = path("client.crt");
  settings.clientKey = path("client.key");
  Secrets secrets;
  std::vector<std::string> lines;
  ClientSource source(settings, secrets);
  const auto initial = source.client();
  ASSERT_TRUE(initial) << initial.error();
  source.rotateFromNowOn([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(source.client()->identity, initial->identity) << "unchanged: the same pair, not parsed again";

  put("client.crt", next.certificate);
  const auto half = source.client();  // the new certificate beside the old key
  EXPECT_EQ(half->identity, initial->identity);
  EXPECT_EQ(source.client()->identity, initial->identity);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"client key " + path("client.key") + " does not match client certificate " +
                                      path("client.crt") + "; the client certificate read last is used"}));
  put("client.key", next.key);
  const auto rotated = source.client();
  EXPECT_EQ(rotated->identity->certificatePem, next.certificate);
  EXPECT_EQ(rotated->identity->keyPem, next.key);
  EXPECT_EQ(half->identity->certificatePem, first.certificate) << "a client made before keeps its pair";
  EXPECT_EQ(lines.size(), 1U);
}

TEST_F(Sources, TheFirstReadOfTheClientFilesNamesTheFile) {
  ClientSettings settings;
  settings.clientCertificate = path("missing.crt");
  settings.clientKey = path("missing.key");
  Secrets secrets;
  ClientSource source(settings, secrets);
  const auto client = source.client();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "API_REGISTRY_CLIENT_CERT: open " + path("missing.crt") + ": no such file or directory");
}
