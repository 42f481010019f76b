/* SPDX-License-Identifier: Apache-2.0 */
/* A name service module that answers every IPv4 lookup with 192.0.2.99,
   and needs no C library: a static program must never load it. */
#include <netdb.h>
#include <nss.h>
#include <stddef.h>

enum nss_status _nss_stub_gethostbyname2_r(const char *name, int af, struct hostent *result, char *buffer,
                                           size_t length, int *error, int *herror) {
  (void)name;
  if (af != 2 || length < 64) {
    *error = 2;
    *herror = 1;
    return NSS_STATUS_NOTFOUND;
  }
  char **list = (char **)buffer;
  unsigned char *address = (unsigned char *)(buffer + 4 * sizeof(char *));
  address[0] = 192, address[1] = 0, address[2] = 2, address[3] = 99;
  address[4] = 0;
  list[0] = (char *)address; list[1] = NULL; list[2] = NULL;
  result->h_name = (char *)address + 4;
  result->h_aliases = list + 2;
  result->h_addrtype = af;
  result->h_length = 4;
  result->h_addr_list = list;
  return NSS_STATUS_SUCCESS;
}
