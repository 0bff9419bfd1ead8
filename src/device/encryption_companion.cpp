// SPDX-License-Identifier: MIT
#include "device/encryption_companion.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

namespace kestrel::device::encryption {

namespace {

// Added under the last folder companion_candidates reaches, and always pushed last, so it is the
// final candidate; it uses forward slashes like every other path built here.
constexpr const char* k_deploy_folder = "kestrelControl/controlsdk/deploy";

// Trailing slashes are stripped first, keeping a lone "/", so "a/b/" and "a/b" both give "a"; a
// name with no slash gives "." and "/x" gives "/".
std::string parent_of(const std::string& folder) {
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// Joins with exactly one slash: ("a", "f") gives "a/f", ("a/", "f") gives "a/f", and an empty
// folder gives the bare "f".
std::string in_folder(const std::string& folder, const std::string& file) {
    return folder.empty() || folder.back() == '/' ? folder + file : folder + "/" + file;
}

// Takes the path by value so it can upper-case its own copy, which makes the match ignore the case
// of ASCII letters; the unsigned char parameter keeps toupper defined for bytes above 127.
bool mentions_image_creation(std::string path) {
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::toupper(c); });
    return path.find("IMAGECREATION") != std::string::npos;
}

// What an entry point hands out belongs to the companion's allocator.
struct Released {
    // The companion's release entry point, carried inside the deleter so each owned pointer goes
    // back to the allocator that produced it.
    KxFreeMem free_memory;
    // Null is skipped, so a call that failed and left its output pointer untouched needs no
    // special handling.
    void operator()(void* pointer) const {
        if (pointer) free_memory(pointer);
    }
};

// The companion refuses a null input even when it is empty; an empty span may have no address.
const std::uint8_t* address_of(std::span<const std::uint8_t> input) {
    // Static, so the address stays valid after return; it is only used when the span's data is
    // null, which means its size is zero.
    static constexpr std::uint8_t k_nothing = 0;
    return input.data() ? input.data() : &k_nothing;
}

// Wraps a pointer the companion handed out so it is released when the caller's scope ends, on
// every early return as well as on success.
template <typename T>
std::unique_ptr<T, Released> owned(T* pointer, KxFreeMem free_memory) {
    return std::unique_ptr<T, Released>(pointer, Released{free_memory});
}

}  // namespace

// With own_folder "/opt/sdk/bin" this gives the bare file name, "/opt/sdk/bin/" plus it,
// "/opt/sdk/" plus it, and "/opt/sdk/kestrelControl/controlsdk/deploy/" plus it, in that order.
std::vector<std::string> companion_candidates(const std::string& own_folder) {
    const std::string file = platform::linux_library_name(k_companion_file);
    std::vector<std::string> candidates{file};
    // An empty folder yields a single candidate, the bare name.
    if (own_folder.empty()) return candidates;
    std::string reached = parent_of(own_folder);
    candidates.push_back(in_folder(own_folder, file));
    candidates.push_back(in_folder(reached, file));
    // For own_folder "/x/ImageCreation/bin" the parent "/x/ImageCreation" matches, so "/x" is
    // tried too and the deploy folder is then looked for under "/x" instead.
    if (mentions_image_creation(reached)) {
        reached = parent_of(reached);
        candidates.push_back(in_folder(reached, file));
    }
    candidates.push_back(in_folder(in_folder(reached, k_deploy_folder), file));
    return candidates;
}

// Unloads first so no library or binding from an earlier search survives. A candidate that does
// not open is skipped; the first that opens decides the result: k_loaded if bind succeeds,
// otherwise k_unusable with nothing later tried.
int EncryptionCompanion::load(const std::vector<std::string>& candidates) {
    unload();
    for (const std::string& candidate : candidates) {
        library_ = platform::DynamicLibrary::open(candidate);
        if (!library_.loaded()) continue;
        if (bind()) return k_loaded;
        // Releases the library and resets bound_ to null pointers before ending the search.
        unload();
        return k_unusable;
    }
    return k_not_found;
}

// Resets the bound entry points together with the library, so no pointer into released code is
// kept.
void EncryptionCompanion::unload() noexcept {
    bound_ = {};
    library_ = {};
}

// Accepts the library only when its version is above the minimum, every name in the checked list
// resolves, and all eight entry points that are called resolve; bound_ is written only after all
// of that, so a failed bind leaves it unchanged.
bool EncryptionCompanion::bind() {
    auto version = reinterpret_cast<KxGetVersion>(library_.symbol("getKXEncryptionDLLVersion"));
    // A missing version entry point is treated like a version that is too old; the bound is
    // exclusive, so a library reporting exactly that version is refused.
    if (!version || version() <= KEXXON_ENCRYPTION_MIN_VERSION_EXCLUSIVE) return false;
    for (const char* required : {"decryptBufferWithRSA", "encryptBufferWithAES_generic", "decryptBufferWithAES_generic",
                                 "computeSHAHash", "getExponentAndModulusFromPublicRSAKey", "signMessage",
                                 "verifySignature"}) {
        if (!library_.symbol(required)) return false;
    }
    Bound b;
    b.generate_rsa_key_pair = reinterpret_cast<KxGenerateRsaKeyPair>(library_.symbol("generateRSAKeyPair"));
    b.generate_aes_key = reinterpret_cast<KxGenerateAesKey>(library_.symbol("generateAESKey"));
    b.encrypt_rsa = reinterpret_cast<KxEncryptRsa>(library_.symbol("encryptBufferWithRSA"));
    b.encrypt_aes = reinterpret_cast<KxCryptAes>(library_.symbol("encryptBufferWithAES"));
    b.decrypt_aes = reinterpret_cast<KxCryptAes>(library_.symbol("decryptBufferWithAES"));
    b.base64_encode = reinterpret_cast<KxBase64Encode>(library_.symbol("base64Encode"));
    b.base64_decode = reinterpret_cast<KxBase64Decode>(library_.symbol("base64Decode"));
    b.free_memory = reinterpret_cast<KxFreeMem>(library_.symbol("freeMemKXcrypt"));
    if (!b.generate_rsa_key_pair || !b.generate_aes_key || !b.encrypt_rsa || !b.encrypt_aes || !b.decrypt_aes ||
        !b.base64_encode || !b.base64_decode || !b.free_memory)
        return false;
    bound_ = b;
    return true;
}

// Both outputs are handed to owners straight after the call, before any check, so whatever the
// companion allocated is freed on every path, including a failure status with only one key set.
std::optional<RsaKeyPair> EncryptionCompanion::generate_rsa_key_pair() const {
    if (!loaded()) return std::nullopt;
    char* public_key = nullptr;
    char* private_key = nullptr;
    std::int32_t public_length = 0, private_length = 0;
    const int status = bound_.generate_rsa_key_pair(&public_key, &public_length, &private_key, &private_length);
    const auto public_owned = owned(public_key, bound_.free_memory);
    const auto private_owned = owned(private_key, bound_.free_memory);
    if (status != 0 || !public_key || !private_key || public_length <= 0 || private_length <= 0) return std::nullopt;
    // The texts count as far as the lengths say.
    return RsaKeyPair{std::string(public_key, static_cast<std::size_t>(public_length)),
                      std::string(private_key, static_cast<std::size_t>(private_length))};
}

// Key and IV are copied as zero-terminated texts, unlike the RSA pair, which comes with lengths;
// both buffers are freed once the AesKey holds its copies.
std::optional<AesKey> EncryptionCompanion::generate_aes_key() const {
    if (!loaded()) return std::nullopt;
    char* key = nullptr;
    char* iv = nullptr;
    const int status = bound_.generate_aes_key(&key, &iv);
    const auto key_owned = owned(key, bound_.free_memory);
    const auto iv_owned = owned(iv, bound_.free_memory);
    if (status != 0 || !key || !iv) return std::nullopt;
    return AesKey{key, iv};
}

std::optional<Bytes> EncryptionCompanion::encrypt_rsa(std::span<const std::uint8_t> input,
                                                      const std::string& public_key) const {
    // The entry points take the length as a signed 32-bit count, so larger inputs are refused here
    // instead of being truncated by the cast below.
    if (!usable_for(input.size())) return std::nullopt;
    // The lambda captures by reference and runs at once inside bytes_from, so input and the key
    // text are still alive when the companion reads them.
    return bytes_from([&](std::uint8_t** output, std::int32_t* length) {
        return bound_.encrypt_rsa(address_of(input), static_cast<std::int32_t>(input.size()), public_key.c_str(), output,
                                  length);
    });
}

std::optional<Bytes> EncryptionCompanion::encrypt_aes(std::span<const std::uint8_t> input, const std::string& key,
                                                      const std::string& iv) const {
    if (!usable_for(input.size())) return std::nullopt;
    return bytes_from([&](std::uint8_t** output, std::int32_t* length) {
        return bound_.encrypt_aes(address_of(input), static_cast<std::int32_t>(input.size()), output, length, key.c_str(),
                                  iv.c_str());
    });
}

std::optional<Bytes> EncryptionCompanion::decrypt_aes(std::span<const std::uint8_t> input, const std::string& key,
                                                      const std::string& iv) const {
    if (!usable_for(input.size())) return std::nullopt;
    return bytes_from([&](std::uint8_t** output, std::int32_t* length) {
        return bound_.decrypt_aes(address_of(input), static_cast<std::int32_t>(input.size()), output, length, key.c_str(),
                                  iv.c_str());
    });
}

// Not routed through bytes_from because the result is text whose reported length includes the
// terminator: a reported length of 5 yields a 4-character string.
std::optional<std::string> EncryptionCompanion::base64_encode(std::span<const std::uint8_t> input) const {
    if (!usable_for(input.size())) return std::nullopt;
    char* text = nullptr;
    std::int32_t length = 0;
    const int status = bound_.base64_encode(address_of(input), static_cast<std::int32_t>(input.size()), &text, &length);
    const auto text_owned = owned(text, bound_.free_memory);
    // The length counts the terminating zero.
    if (status != 0 || !text || length <= 0) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length - 1));
}

// Only loaded() is checked: the text is passed zero-terminated with no length, so there is no
// count to range-check.
std::optional<Bytes> EncryptionCompanion::base64_decode(const std::string& text) const {
    if (!loaded()) return std::nullopt;
    return bytes_from([&](std::uint8_t** output, std::int32_t* length) {
        return bound_.base64_decode(text.c_str(), output, length);
    });
}

// Shared guard for every call that passes a length: the companion must be loaded and the size must
// fit in int32_t.
bool EncryptionCompanion::usable_for(std::size_t input_length) const noexcept {
    return loaded() && input_length <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// Takes ownership of output before checking the status, so a buffer handed back with a failure is
// still freed. A negative length, or a positive length with no buffer, is a failure; a zero length
// gives an empty vector even when output is null, so an empty result stays distinct from nothing.
template <typename Call>
std::optional<Bytes> EncryptionCompanion::bytes_from(Call call) const {
    std::uint8_t* output = nullptr;
    std::int32_t length = 0;
    const int status = call(&output, &length);
    const auto output_owned = owned(output, bound_.free_memory);
    if (status != 0 || length < 0 || (length > 0 && output == nullptr)) return std::nullopt;
    return Bytes(output, output + length);
}

}  // namespace kestrel::device::encryption
