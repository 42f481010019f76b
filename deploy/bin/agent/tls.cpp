// SPDX-License-Identifier: Apache-2.0
#include "agent/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "agent/easy_options.h"
#include "base/read_file.h"

namespace {

// TLS 1.3's certificate_required alert (RFC 8446).
constexpr int kCertificateRequired = 116;

/// The errors by which verification says that it found no trust anchor.
bool anchorMissing(int error) {
  return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

std::string commonName(const X509_NAME* name) {
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<size_t>(ASN1_STRING_length(value))};
}

/// Verifies the chain as OpenSSL would, keeping the peer's certificate and
/// the issuer that no anchor vouched for; for the system's store, also
/// against its bundle, but only for a chain whose trust anchor the hashed
/// directory does not hold. Parsing a system bundle costs tens of
/// milliseconds, most of a registration's run, and the directory answers for
/// almost every chain by reading one file.
int verifyChain(X509_STORE_CTX* ctx, void* arg) {
  auto* watch = static_cast<TlsWatch*>(arg);
  if (X509* leaf = X509_STORE_CTX_get0_cert(ctx); leaf != nullptr && X509_up_ref(leaf) == 1)
    watch->peerCertificate.reset(leaf);
  const auto untrusted = [&](int verified) {
    if (verified <= 0 && anchorMissing(X509_STORE_CTX_get_error(ctx)))
      if (const X509* stuck = X509_STORE_CTX_get_current_cert(ctx))
        watch->untrustedIssuer = commonName(X509_get_issuer_name(stuck));
    return verified;
  };
  const int verified = X509_verify_cert(ctx);
  if (verified > 0 || !anchorMissing(X509_STORE_CTX_get_error(ctx)) || watch->fallbackBundle.empty())
    return untrusted(verified);

  // The directory has no anchor for this chain: add the bundle to the store
  // and verify the same chain again, with the same parameters.
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  if (X509_STORE_load_file(store, watch->fallbackBundle.c_str()) != 1) return untrusted(verified);

  const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> again(X509_STORE_CTX_new(),
                                                                              X509_STORE_CTX_free);
  if (!again ||
      X509_STORE_CTX_init(again.get(), store, X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx)) != 1 ||
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again.get()), X509_STORE_CTX_get0_param(ctx)) != 1)
    return untrusted(verified);

  const int second = X509_verify_cert(again.get());
  X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(again.get()));
  X509_STORE_CTX_set_error_depth(ctx, X509_STORE_CTX_get_error_depth(again.get()));
  X509_STORE_CTX_set_current_cert(ctx, X509_STORE_CTX_get_current_cert(again.get()));
  X509_STORE_CTX_set0_verified_chain(ctx, X509_STORE_CTX_get1_chain(again.get()));
  return untrusted(second);
}

void onTlsEvent(const SSL* ssl, int where, int ret) {
  auto* watch = static_cast<TlsWatch*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (watch == nullptr) return;
  // Only alerts read from the peer: the ones this side sends say what it found wrong itself.
  if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (ret >> 8) == SSL3_AL_FATAL) {
    // OpenSSL 3.0 has no words for TLS 1.3's own alert.
    watch->peerAlert = (ret & 0xff) == kCertificateRequired ? "certificate required" : SSL_alert_desc_string_long(ret);
  }
  if ((where & SSL_CB_LOOP) != 0 && SSL_get_state(ssl) == TLS_ST_CR_CERT_REQ) watch->certificateRequested = true;
  if ((where & SSL_CB_HANDSHAKE_START) != 0) watch->handshakeStartedAt = std::chrono::steady_clock::now();
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) watch->handshakeStartedAt.reset();
}

// Called for every new TLS connection: lets the transfer time the handshake,
// and keeps the system's bundle for the chains that need it.
CURLcode onSslContext(CURL* /*easy*/, void* sslContext, void* userdata) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  auto* watch = static_cast<TlsWatch*>(userdata);
  SSL_CTX_set_app_data(ctx, watch);
  SSL_CTX_set_info_callback(ctx, onTlsEvent);
  SSL_CTX_set_cert_verify_callback(ctx, verifyChain, watch);
  return CURLE_OK;
}

struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Far more than any system's bundle of CAs.
constexpr size_t kTrustFileLimit = 16 * 1024 * 1024;

/// "5ed36f99.0", "5ed36f99.r1": the names by which OpenSSL looks issuers
/// and revocation lists up in a certificate directory.
bool isHashLink(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  if (!std::ranges::all_of(name.substr(0, 8), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return false;
  std::string_view suffix = name.substr(9);
  if (suffix.starts_with('r')) suffix.remove_prefix(1);
  return !suffix.empty() && std::ranges::all_of(suffix, [](char c) { return c >= '0' && c <= '9'; });
}

/// A default of libcurl's build (CURLINFO_CAINFO, CURLINFO_CAPATH), else OpenSSL's.
std::string defaultStorePath(CURL* easy, CURLINFO info, const char* openSslDefault) {
  char* path = nullptr;
  if (curl_easy_getinfo(easy, info, &path) == CURLE_OK && path != nullptr && *path != '\0') return path;
  return openSslDefault;
}

}  // namespace

void TlsWatch::startHop() {
  handshakeStartedAt.reset();
  peerAlert.clear();
  certificateRequested = false;
  untrustedIssuer.clear();
  peerCertificate.reset();
}

std::string TlsWatch::certificateNames() const {
  std::string out;
  if (!peerCertificate) return out;
  using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
  const Names names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peerCertificate.get(), NID_subject_alt_name, nullptr, nullptr)),
      GENERAL_NAMES_free);
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    std::string text;
    if (name->type == GEN_DNS) {
      text = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                  static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      char address[64] = {};
      const int length = ASN1_STRING_length(name->d.iPAddress);
      if ((length == 4 || length == 16) &&
          inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), address,
                    sizeof address) != nullptr)
        text = std::string("IP:") + address;
    }
    if (text.empty()) continue;
    if (!out.empty()) out += ", ";
    out += text;
  }
  if (out.empty()) {
    const std::string subject = commonName(X509_get_subject_name(peerCertificate.get()));
    if (!subject.empty()) out = "CN:" + subject;
  }
  return out;
}

std::string_view TlsWatch::missingSystemStore() const {
  if (systemStoreDir.empty()) return {};
  struct stat bundle {};
  if (stat(fallbackBundle.c_str(), &bundle) == 0 && bundle.st_size > 0) return {};
  const std::unique_ptr<DIR, CloseDir> dir(opendir(systemStoreDir.c_str()));
  if (dir)
    while (const dirent* entry = readdir(dir.get()))
      if (entry->d_name[0] != '.') return {};
  return systemStoreDir;
}

std::string trustStoreText(const std::string& caFile, const std::string& caDir) {
  if (caFile.empty() && caDir.empty()) return "the system's trust store";
  std::string out;
  if (!caFile.empty()) out = "SSL_CERT_FILE " + caFile;
  if (!caFile.empty() && !caDir.empty()) out += " and ";
  if (!caDir.empty()) out += "SSL_CERT_DIR " + caDir;
  return out;
}

std::expected<std::string, std::string> readTrustFiles(const std::string& caFile, const std::string& caDir) {
  // SSL_CERT_DIR is a list, as OpenSSL reads it: directories split at ':'.
  for (size_t begin = 0; begin < caDir.size();) {
    const size_t end = std::min(caDir.find(':', begin), caDir.size());
    const std::string directory = caDir.substr(begin, end - begin);
    begin = end + 1;
    if (directory.empty()) continue;
    const std::unique_ptr<DIR, CloseDir> dir(opendir(directory.c_str()));
    if (const int error = errno; !dir) return std::unexpected(fileError("SSL_CERT_DIR", "open", directory, error));
    while (const dirent* entry = readdir(dir.get())) {
      if (!isHashLink(entry->d_name)) continue;
      const std::string path = directory + "/" + entry->d_name;
      struct stat info {};
      // A dangling link is skipped by OpenSSL too.
      if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return std::unexpected("read " + path + ": not a regular file, as a hash link of SSL_CERT_DIR must be");
    }
  }
  if (caFile.empty()) return std::string();
  struct stat info {};
  if (stat(caFile.c_str(), &info) != 0) {
    const int error = errno;
    return std::unexpected(fileError("SSL_CERT_FILE", "open", caFile, error));
  }
  if (S_ISREG(info.st_mode)) {
    // Opened and closed: a file that cannot be read is named here, with the system's reason.
    const int fd = open(caFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      return std::unexpected(fileError("SSL_CERT_FILE", "open", caFile, error));
    }
    close(fd);
    return std::string();
  }
  auto content = readSettingFile("SSL_CERT_FILE", caFile, kTrustFileLimit);
  if (!content) return std::unexpected(content.error());
  return std::string(content->view());
}

std::expected<void, std::string> verifyAgainstStore(CURL* easy, const std::string& caFile,
                                                    std::string_view caFileContent, const std::string& caDir,
                                                    TlsWatch& watch) {
  EasyOptions o(easy);
  o.set(CURLOPT_SSL_CTX_FUNCTION, onSslContext).set(CURLOPT_SSL_CTX_DATA, &watch);
  // SSL_CERT_FILE and SSL_CERT_DIR, when either is set, are the whole store.
  if (!caFile.empty() || !caDir.empty()) {
    const char* file = caFile.empty() ? nullptr : caFile.c_str();
    const char* dir = caDir.empty() ? nullptr : caDir.c_str();
    o.set(CURLOPT_CAINFO, file).set(CURLOPT_CAPATH, dir).set(CURLOPT_PROXY_CAINFO, file).set(CURLOPT_PROXY_CAPATH, dir);
    if (!caFileContent.empty()) {
      curl_blob bundle{const_cast<char*>(caFileContent.data()), caFileContent.size(), CURL_BLOB_COPY};
      o.set(CURLOPT_CAINFO, nullptr).set(CURLOPT_PROXY_CAINFO, nullptr);
      o.set(CURLOPT_CAINFO_BLOB, &bundle).set(CURLOPT_PROXY_CAINFO_BLOB, &bundle);
    }
    return o.result();
  }
  // The system's store: issuers are looked up by hash in its directory, and
  // its bundle is parsed only when the directory cannot anchor the chain.
  watch.fallbackBundle = defaultStorePath(easy, CURLINFO_CAINFO, X509_get_default_cert_file());
  watch.systemStoreDir = defaultStorePath(easy, CURLINFO_CAPATH, X509_get_default_cert_dir());
  o.set(CURLOPT_CAINFO, nullptr).set(CURLOPT_CAPATH, watch.systemStoreDir.c_str());
  return o.result();
}

std::expected<void, std::string> offerClientIdentity(CURL* easy, const ClientIdentity& identity) {
  curl_blob certificate{const_cast<char*>(identity.certificatePem.data()), identity.certificatePem.size(),
                        CURL_BLOB_COPY};
  curl_blob key{const_cast<char*>(identity.keyPem.data()), identity.keyPem.size(), CURL_BLOB_COPY};
  EasyOptions o(easy);
  o.set(CURLOPT_SSLCERT_BLOB, &certificate)
      .set(CURLOPT_SSLCERTTYPE, "PEM")
      .set(CURLOPT_SSLKEY_BLOB, &key)
      .set(CURLOPT_SSLKEYTYPE, "PEM");
  return o.result();
}
