/* Prints the SHA-256 of "abc", fetched from libcrypto's default context. With the argument
   "load-config" it first asks libcrypto to load its default configuration file, which
   scripts/openssl-config-check uses to show that a file planted there would take effect. */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "load-config") == 0 &&
      !OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, NULL)) {
    fputs("loading the configuration failed\n", stderr);
    return 2;
  }
  EVP_MD *sha256 = EVP_MD_fetch(NULL, "SHA256", NULL);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (sha256 == NULL || !EVP_Digest("abc", 3, digest, &size, sha256, NULL)) {
    fputs("no SHA-256\n", stderr);
    return 1;
  }
  for (unsigned int i = 0; i < size; ++i) printf("%02x", digest[i]);
  putchar('\n');
  EVP_MD_free(sha256);
  return 0;
}
