// SPDX-License-Identifier: Apache-2.0
#include "agent/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "scratch_dir.h"

class TrustFiles : public ScratchDir {};

// OpenSSL opens its trust files with a blocking open(2) inside the exchange:
// what is not a regular file is read before it, or refused.
TEST_F(TrustFiles, OnlyRegularFilesReachOpenSsl) {
  std::ofstream(path("ca.crt")) << "-----BEGIN CERTIFICATE-----\n";
  const auto regular = readTrustFiles(path("ca.crt"), "");
  ASSERT_TRUE(regular) << regular.error();
  EXPECT_EQ(*regular, "");  // libcurl reads it by its path
  EXPECT_EQ(readTrustFiles("", "").value_or("x"), "");
  // A path that cannot be read is named with the variable and the system's reason.
  const auto missing = readTrustFiles(path("missing.crt"), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "SSL_CERT_FILE: open " + path("missing.crt") + ": no such file or directory");
  const auto gone = readTrustFiles("", dir_.string() + ":" + path("gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "SSL_CERT_DIR: open " + path("gone") + ": no such file or directory");

  ASSERT_EQ(::mkfifo(path("fed.crt").c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(path("fed.crt")) << "PEM"; });
  const auto fed = readTrustFiles(path("fed.crt"), "");
  writer.join();
  ASSERT_TRUE(fed) << fed.error();
  EXPECT_EQ(*fed, "PEM");

  std::filesystem::create_directory(path("certs"));
  ASSERT_EQ(::mkfifo(path("certs/notes").c_str(), 0600), 0);                 // no hash name: OpenSSL never opens it
  std::filesystem::create_symlink("missing.pem", path("certs/0badc0de.0"));  // dangling: skipped as OpenSSL skips it
  EXPECT_TRUE(readTrustFiles("", path("certs")));
  ASSERT_EQ(::mkfifo(path("certs/5ed36f99.0").c_str(), 0600), 0);
  const auto hashLink = readTrustFiles("", path("certs"));
  ASSERT_FALSE(hashLink);
  EXPECT_EQ(hashLink.error(),
            "read " + path("certs") + "/5ed36f99.0: not a regular file, as a hash link of SSL_CERT_DIR must be");
}
