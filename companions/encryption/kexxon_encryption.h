/* SPDX-License-Identifier: MIT */
/*
 * The entry points of the encryption companion (libkexxonEncryption.so), as
 * the SDK binds them by name and as the companion and the simulator declare
 * them. One declaration for every side, so a change shows in all of them.
 *
 * Every function returns 0 on success; anything else is a failure. Every
 * buffer or text handed out through an out parameter is released with
 * freeMemKXcrypt, never with free(). Lengths are bytes. Texts are
 * zero-terminated. A null pointer or a negative length is a failure, also
 * for an empty input (pass any valid address with length 0); so is a result
 * longer than an int32 can count. On failure the out pointers are null.
 * generateRSAKeyPair's lengths count the characters without the zero.
 *
 * Formats our companion uses (any stand-in must use the same, since the
 * simulated programmer opens what the SDK made with it):
 * - symmetric key text: standard base64 of 32 random bytes (AES-256);
 *   IV text: standard base64 of 12 random bytes (the GCM nonce);
 * - AES output: AES-256-GCM ciphertext, as long as the input, followed by
 *   the 16-byte tag; decryption fails when the tag does not verify;
 * - RSA keys: PEM, "PUBLIC KEY" (SubjectPublicKeyInfo) and "PRIVATE KEY"
 *   (PKCS#8), the base64 body on one line or on many; RSA encryption is
 *   OAEP with SHA-256 (and MGF1 with SHA-256);
 * - base64: the standard alphabet with padding and no line breaks.
 */
#ifndef KEXXON_ENCRYPTION_H
#define KEXXON_ENCRYPTION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The oldest version the SDK accepts is the first one above this. */
#define KEXXON_ENCRYPTION_MIN_VERSION_EXCLUSIVE 0x000101FFu

typedef uint32_t (*KxGetVersion)(void);
/* A new RSA key pair as PEM texts. */
typedef int (*KxGenerateRsaKeyPair)(char** public_key, int32_t* public_length, char** private_key,
                                    int32_t* private_length);
/* A new symmetric key and IV as texts that the AES functions accept. */
typedef int (*KxGenerateAesKey)(char** key, char** iv);
typedef int (*KxEncryptRsa)(const uint8_t* input, int32_t input_length, const char* public_key, uint8_t** output,
                            int32_t* output_length);
typedef int (*KxDecryptRsa)(const uint8_t* input, int32_t input_length, const char* private_key, uint8_t** output,
                            int32_t* output_length);
typedef int (*KxCryptAes)(const uint8_t* input, int32_t input_length, uint8_t** output, int32_t* output_length,
                          const char* key, const char* iv);
/* text_length counts the terminating zero. */
typedef int (*KxBase64Encode)(const uint8_t* input, int32_t input_length, char** text, int32_t* text_length);
typedef int (*KxBase64Decode)(const char* text, uint8_t** output, int32_t* output_length);
typedef int (*KxFreeMem)(void* pointer);
/* Key, IV and cipher named by the caller ("AES-256-GCM"); not called by the SDK. */
typedef int (*KxCryptAesGeneric)(const uint8_t* input, int32_t input_length, uint8_t** output, int32_t* output_length,
                                 const uint8_t* key, int32_t key_length, const uint8_t* iv, int32_t iv_length);
typedef int (*KxComputeShaHash)(const uint8_t* input, int32_t input_length, uint8_t** hash, int32_t* hash_length);
/* Big-endian bytes of the public exponent and modulus, as upper-case hexadecimal texts. */
typedef int (*KxExponentAndModulus)(const char* public_key, char** exponent, char** modulus);
typedef int (*KxSignMessage)(const uint8_t* message, int32_t message_length, const char* private_key,
                             uint8_t** signature, int32_t* signature_length);
typedef int (*KxVerifySignature)(const uint8_t* message, int32_t message_length, const uint8_t* signature,
                                 int32_t signature_length, const char* public_key);

uint32_t getKXEncryptionDLLVersion(void);
int generateRSAKeyPair(char** public_key, int32_t* public_length, char** private_key, int32_t* private_length);
int generateAESKey(char** key, char** iv);
int encryptBufferWithRSA(const uint8_t* input, int32_t input_length, const char* public_key, uint8_t** output,
                         int32_t* output_length);
int decryptBufferWithRSA(const uint8_t* input, int32_t input_length, const char* private_key, uint8_t** output,
                         int32_t* output_length);
int encryptBufferWithAES(const uint8_t* input, int32_t input_length, uint8_t** output, int32_t* output_length,
                         const char* key, const char* iv);
int decryptBufferWithAES(const uint8_t* input, int32_t input_length, uint8_t** output, int32_t* output_length,
                         const char* key, const char* iv);
int base64Encode(const uint8_t* input, int32_t input_length, char** text, int32_t* text_length);
int base64Decode(const char* text, uint8_t** output, int32_t* output_length);
int freeMemKXcrypt(void* pointer);
int encryptBufferWithAES_generic(const uint8_t* input, int32_t input_length, uint8_t** output, int32_t* output_length,
                                 const uint8_t* key, int32_t key_length, const uint8_t* iv, int32_t iv_length);
int decryptBufferWithAES_generic(const uint8_t* input, int32_t input_length, uint8_t** output, int32_t* output_length,
                                 const uint8_t* key, int32_t key_length, const uint8_t* iv, int32_t iv_length);
int computeSHAHash(const uint8_t* input, int32_t input_length, uint8_t** hash, int32_t* hash_length);
int getExponentAndModulusFromPublicRSAKey(const char* public_key, char** exponent, char** modulus);
int signMessage(const uint8_t* message, int32_t message_length, const char* private_key, uint8_t** signature,
                int32_t* signature_length);
int verifySignature(const uint8_t* message, int32_t message_length, const uint8_t* signature, int32_t signature_length,
                    const char* public_key);

#ifdef __cplusplus
}
#endif

#endif
