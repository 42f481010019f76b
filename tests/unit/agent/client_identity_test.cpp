// SPDX-License-Identifier: Apache-2.0
#include "agent/client_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "scratch_dir.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

Certificate selfSigned(EVP_PKEY* key) {
  Certificate certificate(X509_new(), X509_free);
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_sign(certificate.get(), key, EVP_sha256());
  return certificate;
}

class ClientIdentityFiles : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    const Key key = newKey();
    const Key other = newKey();
    const Certificate certificate = selfSigned(key.get());
    write("client.crt", [&](FILE* f) { PEM_write_X509(f, certificate.get()); });
    write("client.key", [&](FILE* f) { PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    write("other.key", [&](FILE* f) { PEM_write_PrivateKey(f, other.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    write("encrypted.key", [&](FILE* f) {
      PEM_write_PKCS8PrivateKey(f, key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("pass"));
    });
  }

  template <typename Writer>
  void write(const char* name, Writer&& writer) {
    FILE* f = std::fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    writer(f);
    std::fclose(f);
  }
};

}  // namespace

TEST_F(ClientIdentityFiles, LoadsAMatchingPair) {
  const auto identity = loadClientIdentity(path("client.crt"), path("client.key"));
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_TRUE(identity->certificatePem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(identity->keyPem.starts_with("-----BEGIN PRIVATE KEY-----"));
}

TEST_F(ClientIdentityFiles, FailuresNameTheFileAndWhatIsWrong) {
  struct Case {
    const char* certificate;
    const char* key;
    std::string failure;
  };
  const Case cases[] = {
      {"missing.crt", "client.key",
       "API_REGISTRY_CLIENT_CERT: open " + path("missing.crt") + ": no such file or directory"},
      {"client.crt", "missing.key",
       "API_REGISTRY_CLIENT_KEY: open " + path("missing.key") + ": no such file or directory"},
      {"client.key", "client.key", "client certificate " + path("client.key") + ": no PEM certificate in the file"},
      {"client.crt", "client.crt", "client key " + path("client.crt") + ": no PEM private key in the file"},
      {"client.crt", "other.key",
       "client key " + path("other.key") + " does not match client certificate " + path("client.crt")},
      {"client.crt", "encrypted.key",
       "client key " + path("encrypted.key") + ": the key is protected by a passphrase, which is not supported"},
  };
  for (const Case& c : cases) {
    const auto identity = loadClientIdentity(path(c.certificate), path(c.key));
    ASSERT_FALSE(identity) << c.certificate << " " << c.key;
    EXPECT_EQ(identity.error(), c.failure);
  }
}
