// SPDX-License-Identifier: Apache-2.0
#include "agent/client_identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/read_file.h"

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Far more than any certificate chain or key: a bound, so that a path such as
// /dev/zero cannot fill memory.
constexpr size_t kPemLimit = 1024 * 1024;

// Runs unattended: a key that wants a passphrase fails instead of prompting.
int noPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

// The BIO reads the string's bytes in place rather than copying them, so the text must outlive it.
// The length is passed as an int, which a text within kPemLimit (1048576 bytes) fits.
Bio memoryBio(std::string_view pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free); }

}  // namespace

std::expected<ClientIdentity, std::string> loadClientIdentity(const std::string& certificatePath,
                                                              const std::string& keyPath, bool atOnce) {
  auto pair = readClientIdentity(certificatePath, keyPath, atOnce);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return checkClientIdentity(certificatePath, keyPath, std::move(*pair));
}

std::expected<ClientIdentity, std::string> readClientIdentity(const std::string& certificatePath,
                                                              const std::string& keyPath, bool atOnce) {
  // The certificate is read first, so when neither file can be read, the failure names the
  // certificate's.
  auto certificatePem = readSettingFile("API_REGISTRY_CLIENT_CERT", certificatePath, kPemLimit, atOnce);
  if (!certificatePem) return std::unexpected(certificatePem.error());
  auto keyPem = readSettingFile("API_REGISTRY_CLIENT_KEY", keyPath, kPemLimit, atOnce);
  if (!keyPem) return std::unexpected(keyPem.error());
  return ClientIdentity{std::string(certificatePem->view()), std::string(keyPem->view())};
}

std::expected<ClientIdentity, std::string> checkClientIdentity(const std::string& certificatePath,
                                                               const std::string& keyPath, ClientIdentity pair) {
  // Parses the first certificate in the text; any that follow stay in the PEM unparsed. The
  // temporary BIO lives until the end of the full expression, long enough for the read.
  const Certificate certificate(PEM_read_bio_X509(memoryBio(pair.certificatePem).get(), nullptr, noPassphrase, nullptr),
                                X509_free);
  if (!certificate) {
    // OpenSSL queues errors per thread; entries left here could be taken for the failure of a
    // later TLS call.
    ERR_clear_error();
    return std::unexpected("client certificate " + certificatePath + ": no PEM certificate in the file");
  }
  const Key key(PEM_read_bio_PrivateKey(memoryBio(pair.keyPem).get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    // The word occurs in both encrypted forms, "BEGIN ENCRYPTED PRIVATE KEY" and "Proc-Type:
    // 4,ENCRYPTED". It picks the message only once parsing has failed.
    const bool encrypted = pair.keyPem.find("ENCRYPTED") != std::string::npos;
    return std::unexpected("client key " + keyPath +
                           (encrypted ? ": the key is protected by a passphrase, which is not supported"
                                      : ": no PEM private key in the file"));
  }
  // Compares the public halves, not dates or issuer. As the first certificate is the one compared,
  // a chain file must start with the client's own.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected("client key " + keyPath + " does not match client certificate " + certificatePath);
  }
  return pair;
}
