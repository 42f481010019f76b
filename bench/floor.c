// SPDX-License-Identifier: Apache-2.0
/* The floor for a registration with the same libcurl: read the template, one
 * PUT of it over HTTPS, issuers looked up in the hashed certificate directory,
 * and nothing else: no substitution, no host address, no policy. */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>

static size_t discard(char *data, size_t size, size_t count, void *userdata) {
  (void)data;
  (void)userdata;
  return size * count;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor FILE URL\n");
    return 2;
  }
  FILE *file = fopen(argv[1], "rb");
  if (!file || fseek(file, 0, SEEK_END) != 0) return 1;
  const long size = ftell(file);
  rewind(file);
  char *body = malloc(size > 0 ? (size_t)size : 1);
  if (!body) return 1;
  const size_t length = fread(body, 1, (size_t)size, file);
  fclose(file);

  curl_global_init(CURL_GLOBAL_SSL);
  CURL *easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, argv[2]);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, (long)length);
  curl_easy_setopt(easy, CURLOPT_CAINFO, NULL);
  curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return result == CURLE_OK ? 0 : 1;
}
