// SPDX-License-Identifier: MIT
// The ciphers, over OpenSSL's EVP interface only. Every function answers
// nothing (or false) for anything OpenSSL refuses: the entry points turn
// that into a failure code without looking at OpenSSL's error queue.
#include <openssl/rsa.h>

#include <limits>

#include "crypto_parts.h"

namespace kexxon::crypto {

namespace {

// Inputs are capped so that the input length plus the tag still fits the int that EVP takes.
constexpr std::size_t k_largest_input = std::numeric_limits<int>::max() - k_gcm_tag_bytes;
// gcm_context refuses any IV longer than this, along with an empty one.
constexpr std::size_t k_largest_iv = 64;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The key length alone picks the AES variant: 32 bytes gives AES-256-GCM. Any other length gives
// null, which makes gcm_context refuse.
const EVP_CIPHER* gcm_for(std::size_t key_bytes) {
    switch (key_bytes) {
        case 16: return EVP_aes_128_gcm();
        case 24: return EVP_aes_192_gcm();
        case 32: return EVP_aes_256_gcm();
        default: return nullptr;
    }
}

// A context keyed for one direction; nothing for a key or IV GCM cannot take.
CipherCtx gcm_context(bool encrypt, ByteView key, ByteView iv) {
    const EVP_CIPHER* cipher = gcm_for(key.size());
    if (cipher == nullptr || iv.empty() || iv.size() > k_largest_iv) return nullptr;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const int enc = encrypt ? 1 : 0;
    // The cipher is set first, then the IV length, then the key and IV. A non-default IV length
    // has to be set before the IV is supplied.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), enc) != 1)
        return nullptr;
    return ctx;
}

// The cipher over `input` into `output` (as long as the input); false when it refuses.
bool run_cipher(EVP_CIPHER_CTX* ctx, ByteView input, std::uint8_t* output) {
    // GCM writes exactly as many bytes as it reads. Final then adds nothing (last stays 0), so
    // output needs only the input's length.
    int written = 0;
    // An empty input skips the update step. Final still runs, so the tag is produced (or checked)
    // for an empty message too.
    if (!input.empty() && EVP_CipherUpdate(ctx, output, &written, input.data(), static_cast<int>(input.size())) != 1)
        return false;
    int last = 0;
    // When decrypting, this is where the expected tag is checked, so a mismatch fails here.
    return EVP_CipherFinal_ex(ctx, output + written, &last) == 1;
}

PkeyCtx rsa_oaep_context(EVP_PKEY* key, bool encrypt) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return nullptr;
    // The operation is started before the padding and digests are set on the context.
    const int started = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    if (started != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
        return nullptr;
    return ctx;
}

bool set_pss(EVP_PKEY_CTX* ctx) {
    // The salt is as long as the digest, 32 bytes for SHA-256.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
}

}  // namespace

std::optional<Secret> aes_gcm_encrypt(ByteView plain, ByteView key, ByteView iv) {
    if (plain.size() > k_largest_input) return std::nullopt;
    CipherCtx ctx = gcm_context(true, key, iv);
    if (!ctx) return std::nullopt;
    // The ciphertext is followed by the tag. For example, 10 plaintext bytes give 26 bytes, with
    // the tag at offset 10.
    Secret sealed(plain.size() + k_gcm_tag_bytes);
    // The tag can be read only after run_cipher has finalised.
    if (!run_cipher(ctx.get(), plain, sealed.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(k_gcm_tag_bytes),
                            sealed.data() + plain.size()) != 1)
        return std::nullopt;
    return sealed;
}

std::optional<Secret> aes_gcm_decrypt(ByteView sealed, ByteView key, ByteView iv) {
    // The input must hold at least the tag. A 16-byte input decrypts to an empty plaintext.
    if (sealed.size() < k_gcm_tag_bytes || sealed.size() > k_largest_input + k_gcm_tag_bytes) return std::nullopt;
    CipherCtx ctx = gcm_context(false, key, iv);
    if (!ctx) return std::nullopt;
    const ByteView body = sealed.first(sealed.size() - k_gcm_tag_bytes);
    Secret tag(sealed.end() - k_gcm_tag_bytes, sealed.end());
    Secret plain(body.size() + 1);  // + 1: never a zero-sized output pointer
    // The expected tag is set before run_cipher, because its final step verifies it. On refusal
    // the partly filled plaintext is dropped, and the allocator wipes it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        !run_cipher(ctx.get(), body, plain.data()))
        return std::nullopt;
    // The spare byte is removed, so the result is exactly as long as the body.
    plain.pop_back();
    return plain;
}

// EVP_PKEY_encrypt and EVP_PKEY_decrypt share one shape: ask for the length, then fill.
std::optional<Secret> rsa_oaep(EVP_PKEY* key, ByteView input, bool encrypt) {
    PkeyCtx ctx = rsa_oaep_context(key, encrypt);
    // Both operations take the same arguments, so one pointer serves either direction.
    auto* run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    std::size_t length = 0;
    // With a null output, the call only reports a length large enough for the result.
    if (!ctx || run(ctx.get(), nullptr, &length, input.data(), input.size()) != 1) return std::nullopt;
    Secret output(length);
    if (run(ctx.get(), output.data(), &length, input.data(), input.size()) != 1) return std::nullopt;
    // The second call may write fewer bytes than it first reported. An OAEP decryption, for
    // example, is shorter than the modulus.
    output.resize(length);
    return output;
}

std::optional<Secret> sha256(ByteView bytes) {
    // The buffer is sized for the largest digest, then cut to the length reported (32 for
    // SHA-256).
    Secret digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    digest.resize(length);
    return digest;
}

std::optional<Secret> pss_sign(EVP_PKEY* key, ByteView message) {
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pkey_ctx = nullptr;  // owned by ctx
    std::size_t length = 0;
    // PSS is set on the context the init call returned, before the digest runs. The first
    // DigestSign only reports the signature length.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pkey_ctx, EVP_sha256(), nullptr, key) != 1 || !set_pss(pkey_ctx) ||
        EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
        return std::nullopt;
    Secret signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        return std::nullopt;
    signature.resize(length);
    return signature;
}

bool pss_verify(EVP_PKEY* key, ByteView message, ByteView signature) {
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pkey_ctx = nullptr;  // owned by ctx
    // Only a result of 1 means the signature matched. Every other result, whether mismatch or
    // error, gives false.
    return ctx && EVP_DigestVerifyInit(ctx.get(), &pkey_ctx, EVP_sha256(), nullptr, key) == 1 && set_pss(pkey_ctx) &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace kexxon::crypto
