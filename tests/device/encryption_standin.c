/* SPDX-License-Identifier: MIT */
/* A stand-in for the encryption companion that the loader tests build in
 * several forms: STANDIN_VERSION sets what the version function answers,
 * STANDIN_WITHOUT_SIGNING leaves one required entry point out. Every
 * operation fails, so the SDK's handling of a failing companion shows too. */
#include <stdint.h>

#define FAIL { return 1; }

uint32_t getKXEncryptionDLLVersion(void) { return STANDIN_VERSION; }
int generateRSAKeyPair(char** a, int32_t* b, char** c, int32_t* d) { (void)a; (void)b; (void)c; (void)d; FAIL }
int generateAESKey(char** a, char** b) { (void)a; (void)b; FAIL }
int encryptBufferWithRSA(const uint8_t* a, int32_t b, const char* c, uint8_t** d, int32_t* e) { (void)a; (void)b; (void)c; (void)d; (void)e; FAIL }
int decryptBufferWithRSA(const uint8_t* a, int32_t b, const char* c, uint8_t** d, int32_t* e) { (void)a; (void)b; (void)c; (void)d; (void)e; FAIL }
int encryptBufferWithAES(const uint8_t* a, int32_t b, uint8_t** c, int32_t* d, const char* e, const char* f) { (void)a; (void)b; (void)c; (void)d; (void)e; (void)f; FAIL }
int decryptBufferWithAES(const uint8_t* a, int32_t b, uint8_t** c, int32_t* d, const char* e, const char* f) { (void)a; (void)b; (void)c; (void)d; (void)e; (void)f; FAIL }
int base64Encode(const uint8_t* a, int32_t b, char** c, int32_t* d) { (void)a; (void)b; (void)c; (void)d; FAIL }
int base64Decode(const char* a, uint8_t** b, int32_t* c) { (void)a; (void)b; (void)c; FAIL }
int freeMemKXcrypt(void* a) { (void)a; return 0; }
int encryptBufferWithAES_generic(void) FAIL
int decryptBufferWithAES_generic(void) FAIL
int computeSHAHash(void) FAIL
int getExponentAndModulusFromPublicRSAKey(void) FAIL
#ifndef STANDIN_WITHOUT_SIGNING
int signMessage(void) FAIL
#endif
int verifySignature(void) FAIL
