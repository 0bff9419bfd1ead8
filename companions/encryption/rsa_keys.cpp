// SPDX-License-Identifier: MIT
// RSA keys as PEM texts. The reader does not hand the text to OpenSSL's PEM
// parser: the programmer family key is written with its whole base64 body on
// one line, which PEM readers may refuse, so the armour is taken off here and
// the DER inside is read directly.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto_parts.h"

namespace kexxon::crypto {

namespace {

constexpr std::size_t k_rsa_bits = 2048;

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The DER bytes between "-----BEGIN <label>-----" and "-----END <label>-----".
std::optional<Secret> pem_der(std::string_view pem, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const std::size_t body = pem.find(begin);
    if (body == std::string_view::npos) return std::nullopt;
    const std::size_t body_start = body + begin.size();
    const std::size_t body_end = pem.find(end, body_start);
    if (body_end == std::string_view::npos) return std::nullopt;
    auto der = base64_decode(pem.substr(body_start, body_end - body_start));
    if (!der || der->empty()) return std::nullopt;
    return der;
}

Pkey only_rsa(EVP_PKEY* key) {
    Pkey owned(key);
    if (owned && EVP_PKEY_is_a(owned.get(), "RSA") != 1) owned.reset();
    return owned;
}

std::optional<SecretText> bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) return std::nullopt;
    return SecretText(data, static_cast<std::size_t>(length));
}

}  // namespace

Pkey read_public_key(std::string_view pem) {
    if (auto der = pem_der(pem, "PUBLIC KEY")) {
        const unsigned char* at = der->data();
        return only_rsa(d2i_PUBKEY(nullptr, &at, static_cast<long>(der->size())));
    }
    if (auto der = pem_der(pem, "RSA PUBLIC KEY")) {
        const unsigned char* at = der->data();
        return only_rsa(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &at, static_cast<long>(der->size())));
    }
    return nullptr;
}

Pkey read_private_key(std::string_view pem) {
    auto der = pem_der(pem, "PRIVATE KEY");
    if (!der) der = pem_der(pem, "RSA PRIVATE KEY");
    if (!der) return nullptr;
    const unsigned char* at = der->data();
    return only_rsa(d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der->size())));
}

Pkey generate_rsa_key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", k_rsa_bits)); }

std::optional<SecretText> public_key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return std::nullopt;
    return bio_text(bio.get());
}

std::optional<SecretText> private_key_pem(EVP_PKEY* key) {
    // The secure-heap memory BIO wipes the key text when it is freed.
    Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::nullopt;
    return bio_text(bio.get());
}

std::optional<SecretText> rsa_parameter_hex(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return std::nullopt;
    char* hex = BN_bn2hex(number);
    BN_free(number);
    if (hex == nullptr) return std::nullopt;
    SecretText text(hex);
    OPENSSL_free(hex);
    return text;
}

}  // namespace kexxon::crypto
