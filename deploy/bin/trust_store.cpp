// SPDX-License-Identifier: Apache-2.0
#include "trust_store.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace {

/// The errors by which verification says that it found no trust anchor.
bool anchorMissing(int error) {
  return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

int verifyWithBundleFallback(X509_STORE_CTX* ctx, void* arg) {
  const int verified = X509_verify_cert(ctx);
  if (verified > 0 || !anchorMissing(X509_STORE_CTX_get_error(ctx))) return verified;

  // The directory has no anchor for this chain: add the bundle to the store
  // and verify the same chain again, with the same parameters.
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  const auto* bundle = static_cast<const std::string*>(arg);
  if (X509_STORE_load_file(store, bundle->c_str()) != 1) return verified;

  const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> again(X509_STORE_CTX_new(),
                                                                              X509_STORE_CTX_free);
  if (!again ||
      X509_STORE_CTX_init(again.get(), store, X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx)) != 1 ||
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again.get()), X509_STORE_CTX_get0_param(ctx)) != 1)
    return verified;

  const int second = X509_verify_cert(again.get());
  X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(again.get()));
  X509_STORE_CTX_set_error_depth(ctx, X509_STORE_CTX_get_error_depth(again.get()));
  X509_STORE_CTX_set_current_cert(ctx, X509_STORE_CTX_get_current_cert(again.get()));
  X509_STORE_CTX_set0_verified_chain(ctx, X509_STORE_CTX_get1_chain(again.get()));
  return second;
}

}  // namespace

void addBundleFallback(SSL_CTX* ctx, const std::string* bundle) {
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithBundleFallback, const_cast<std::string*>(bundle));
}
