/* SPDX-License-Identifier: Apache-2.0 */
/* A name service module that keeps a descriptor open from its first lookup
   on, without close-on-exec, as a library that talks to a daemon may, and
   answers nothing itself: the next source answers. */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <nss.h>
#include <stddef.h>

static int kept = -1;

enum nss_status _nss_keep_gethostbyname2_r(const char *name, int af, struct hostent *result, char *buffer,
                                           size_t length, int *error, int *herror) {
  (void)name, (void)af, (void)result, (void)buffer, (void)length;
  if (kept < 0) kept = open("/etc/hosts", O_RDONLY);
  *error = ENOENT;
  *herror = HOST_NOT_FOUND;
  return NSS_STATUS_NOTFOUND;
}
