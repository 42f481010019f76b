// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/ssl.h>

#include <string>

/// Makes a TLS context verify against `bundle` as well, but only for a chain
/// whose trust anchor the context's own store (the hashed certificate
/// directory) does not hold. Parsing a system bundle costs tens of
/// milliseconds, most of a registration's run, and the directory answers for
/// almost every chain by reading one file. `bundle` must outlive `ctx`.
void addBundleFallback(SSL_CTX* ctx, const std::string* bundle);
