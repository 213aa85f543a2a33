/*
 * Wraps OpenSSL 3 for the update client: hex coding, streaming SHA-256 and SHA-512 hashing,
 * reading TUF public-key objects into OpenSSL keys, checking signatures with them, and making,
 * storing and using private keys. Each OpenSSL object is held by a unique_ptr with its own freeing
 * deleter, so an early throw or return releases it. load_public is the single entry for public
 * keys: check_public_key and verify_signature both go through it, and it admits only the three
 * type and scheme pairs that SigningKey::public_key emits. Reported failures carry the drained
 * OpenSSL error queue, while verification clears the queue and answers false.
 */
#include "tuf/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "tuf/canonical_json.hpp"
#include "tuf/errors.hpp"
#include "tuf/storage.hpp"

namespace merrowfen::tuf {
namespace {

// Each deleter hands one OpenSSL object back to its matching free function; the aliases below pair
// them with unique_ptr.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// OpenSSL's error queue, drained into one line for a message.
std::string openssl_errors() {
    std::string text;
    // Each ERR_get_error pops one entry, so the loop also empties the queue and a later message
    // cannot repeat these codes; code 0 means the queue is empty.
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    // An empty queue still gives readable text, so a message never ends in a bare colon.
    return text.empty() ? "no detail" : text;
}

PkeyPtr read_public_pem(const std::string& pem) {
    // The BIO only reads from pem's buffer, so pem must live until PEM_read_bio_PUBKEY returns; a
    // null result becomes the caller's unreadable-key error.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// The key together with the scheme it was accepted under; verify_signature chooses digest and
// padding by this scheme, not by the OpenSSL key type.
struct PublicKey {
    PkeyPtr key;
    std::string scheme;
};

PublicKey load_public(const nlohmann::json& key) {
    // The shape is checked first so every later subscript reads a present string; after that, only
    // ed25519/ed25519, ecdsa or ecdsa-sha2-nistp256 with ecdsa-sha2-nistp256, and
    // rsa/rsassa-pss-sha256 are accepted, and anything else throws FormatError.
    if (!key.is_object() || !key.contains("keytype") || !key.contains("scheme") ||
        !key.contains("keyval") || !key["keytype"].is_string() || !key["scheme"].is_string() ||
        !key["keyval"].is_object() || !key["keyval"].contains("public") ||
        !key["keyval"]["public"].is_string())
        throw FormatError("a key lacks keytype, scheme or keyval.public");
    const std::string type = key["keytype"];
    const std::string scheme = key["scheme"];
    const std::string material = key["keyval"]["public"];
    PkeyPtr pkey;
    if (type == "ed25519" && scheme == "ed25519") {
        // Ed25519 material is the raw 32-byte key as 64 hex digits: 63 digits fail from_hex, and
        // 62 give 31 bytes and fail the size test.
        const auto raw = from_hex(material);
        if (!raw || raw->size() != 32) throw FormatError("an ed25519 key is not 32 bytes of hex");
        pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(raw->data()),
                                               raw->size()));
    } else if ((type == "ecdsa" || type == "ecdsa-sha2-nistp256") &&
               scheme == "ecdsa-sha2-nistp256") {
        pkey = read_public_pem(material);
        // Checked only when the PEM was read; a failed read falls through to the common error
        // below, with OpenSSL's reason.
        if (pkey) {
            char group[64] = {};
            size_t length = 0;
            // Both the algorithm and the curve must fit the scheme, so a PEM key of another type
            // or curve under this scheme is refused rather than used.
            if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC ||
                !EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                                sizeof group, &length) ||
                std::string(group) != "prime256v1")
                throw FormatError("an ecdsa-sha2-nistp256 key is not on P-256");
        }
    } else if (type == "rsa" && scheme == "rsassa-pss-sha256") {
        pkey = read_public_pem(material);
        // At least 2048 bits, the same size SigningKey::generate makes.
        if (pkey && (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA ||
                     EVP_PKEY_get_bits(pkey.get()) < 2048))
            throw FormatError("an rsassa-pss-sha256 key is not RSA of at least 2048 bits");
    } else {
        throw FormatError("unsupported key type or scheme: " + type + "/" + scheme);
    }
    // Reached by any branch whose key could not be built, such as bad PEM text or raw bytes that
    // OpenSSL rejected.
    if (!pkey) throw FormatError("a " + scheme + " key cannot be read: " + openssl_errors());
    return {std::move(pkey), scheme};
}

}  // namespace

// Two lowercase digits per byte, high nibble first: byte 0xA7 gives 'a' from 0xA7 >> 4 = 10 and
// '7' from 0xA7 & 15 = 7.
std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

// Accepts either letter case, so "0aF1" gives the bytes 0x0a and 0xf1. An odd length or any
// non-hex character gives nothing rather than a partial result.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]);
        const int lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Keeps the OpenSSL context out of the header; the unique_ptr also makes Hasher move-only.
struct Hasher::State {
    MdCtxPtr ctx;
};

bool is_supported_hash(const std::string& algorithm) {
    return algorithm == "sha256" || algorithm == "sha512";
}

Hasher::Hasher(const std::string& algorithm) : state_(std::make_unique<State>()) {
    // The name is checked before any OpenSSL work, so an unsupported algorithm is a FormatError,
    // while a context that will not start is a TufError.
    if (!is_supported_hash(algorithm)) throw FormatError("unsupported hash algorithm " + algorithm);
    state_->ctx.reset(EVP_MD_CTX_new());
    if (!state_->ctx ||
        !EVP_DigestInit_ex(state_->ctx.get(), algorithm == "sha256" ? EVP_sha256() : EVP_sha512(),
                           nullptr))
        throw TufError("cannot start " + algorithm + ": " + openssl_errors());
}
// Defined here, where State is complete, as a unique_ptr to an incomplete type requires.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) {
    // Pieces accumulate, so feeding "ab" and then "c" gives the same digest as "abc".
    EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

std::string Hasher::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finishes the digest; length is 32 for sha256 and 64 for sha512, so the hex string has 64 or
    // 128 characters.
    EVP_DigestFinal_ex(state_->ctx.get(), digest, &length);
    return to_hex(std::string_view(reinterpret_cast<char*>(digest), length));
}

DigestSet::DigestSet(const std::map<std::string, std::string>& expected) : expected_(expected) {
    // One Hasher per expected algorithm, built in map order; an unsupported name throws from
    // Hasher's constructor, so no set is made.
    for (const auto& [algorithm, _] : expected) hashers_.emplace_back(algorithm, Hasher(algorithm));
}

void DigestSet::update(std::string_view bytes) {
    // Every hasher sees the same bytes, so the data needs to be read only once for all digests.
    for (auto& [_, hasher] : hashers_) hasher.update(bytes);
}

std::optional<std::string> DigestSet::mismatch() {
    // Algorithms are tried in map order, so when sha256 and sha512 are both wrong the answer is
    // sha256. at() finds the key because hashers_ was built from this map. The comparison is
    // exact, so an expected digest in uppercase never matches the lowercase hex.
    for (auto& [algorithm, hasher] : hashers_)
        if (hasher.hex_digest() != expected_.at(algorithm)) return algorithm;
    return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
    Hasher hasher("sha256");
    hasher.update(bytes);
    return hasher.hex_digest();
}

void check_public_key(const nlohmann::json& key) {
    // Builds the OpenSSL key only for its checks and then drops it; any problem surfaces as
    // load_public's FormatError.
    load_public(key);
}

bool verify_signature(const nlohmann::json& key, std::string_view message,
                      std::string_view signature_hex) {
    // The key is loaded first, so an unusable key object throws FormatError instead of returning
    // false; only a bad signature gives false.
    const PublicKey pub = load_public(key);
    const auto signature = from_hex(signature_hex);
    if (!signature || signature->empty()) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // OpenSSL takes no separate digest for Ed25519 and verifies it in one shot; the other two
    // schemes hash with SHA-256.
    const EVP_MD* digest = pub.scheme == "ed25519" ? nullptr : EVP_sha256();
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, digest, nullptr, pub.key.get()) != 1) {
        // Clearing the queue keeps this failure out of a later openssl_errors message.
        ERR_clear_error();
        return false;
    }
    if (pub.scheme == "rsassa-pss-sha256") {
        // PSS with MGF1 over SHA-256. The salt length is recovered from the signature, so the
        // 32-byte salt used by sign_hex is accepted, and so are other lengths.
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO);
    }
    // One-shot verification serves all three schemes. It returns 1 only for a valid signature; 0
    // and negative error codes both become false.
    const int ok = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
        reinterpret_cast<const unsigned char*>(message.data()), message.size());
    ERR_clear_error();
    return ok == 1;
}

std::string key_id(const nlohmann::json& key) {
    // Hashes the whole key object in canonical form, so member order and white space in the
    // metadata do not change the id, but any extra member does.
    return sha256_hex(canonical_json(key));
}

struct SigningKey::Pkey {
    // The OpenSSL key and the Type chosen when it was made or loaded; the Type decides the digest,
    // the padding and the public-key form.
    PkeyPtr key;
    Type type;
};

SigningKey::SigningKey(std::unique_ptr<Pkey> key) : key_(std::move(key)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

SigningKey SigningKey::generate(Type type) {
    EVP_PKEY* raw = nullptr;
    // Each Type asks OpenSSL's quick generator for one matching key: Ed25519, EC on P-256, or RSA
    // with 2048 bits. A null result throws with the queued reason.
    switch (type) {
        case Type::Ed25519:
            raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            break;
        case Type::EcdsaP256:
            raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
            break;
        case Type::RsaPss:
            raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
            break;
    }
    if (!raw) throw TufError("key generation failed: " + openssl_errors());
    return SigningKey(std::make_unique<Pkey>(Pkey{PkeyPtr(raw), type}));
}

SigningKey SigningKey::load_pem(const std::filesystem::path& file) {
    // A file that is missing or cannot be read is a TufError; a present file that holds no
    // readable private-key PEM is a FormatError.
    const auto pem = read_file_if_present(file);
    if (!pem) throw TufError("cannot read key " + base::utf8_of(file));
    BioPtr in(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    PkeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        throw FormatError("key " + base::utf8_of(file) + " cannot be read: " + openssl_errors());
    // The Type comes only from the OpenSSL key type: any EC key is taken as EcdsaP256 and any RSA
    // key as RsaPss.
    Type type = Type::Ed25519;
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_ED25519:
            type = Type::Ed25519;
            break;
        case EVP_PKEY_EC:
            type = Type::EcdsaP256;
            break;
        case EVP_PKEY_RSA:
            type = Type::RsaPss;
            break;
        default:
            throw FormatError("key " + base::utf8_of(file) + " is of an unsupported type");
    }
    return SigningKey(std::make_unique<Pkey>(Pkey{std::move(key), type}));
}

void SigningKey::save_pem(const std::filesystem::path& file) const {
    BioPtr pem(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the private key is written unencrypted and is protected only by the
    // file's mode.
    if (!pem || !PEM_write_bio_PrivateKey(pem.get(), key_->key.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr))
        throw TufError("cannot encode key " + base::utf8_of(file) + ": " + openssl_errors());
    char* data = nullptr;
    // data points into the BIO's own memory and stays valid only while pem lives, which covers the
    // write below.
    const long size = BIO_get_mem_data(pem.get(), &data);
    try {
        // Created for its owner only, so the key is never readable by others, not even
        // for a moment.
        base::OwnedFile out = base::OwnedFile::replace(file);
        out.write(std::string_view(data, static_cast<std::size_t>(size)));
        // Synced before closing, so the key is on disk when the method returns; file errors are
        // rewrapped as TufError.
        out.sync_and_close();
    } catch (const base::FileError& e) {
        throw TufError(std::string("cannot write key: ") + e.what());
    }
}

nlohmann::json SigningKey::public_key() const {
    // Ed25519 is published as the hex of the raw key and the other two as PEM text, in the forms
    // and under the type names that load_public accepts.
    if (key_->type == Type::Ed25519) {
        unsigned char raw[32];
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_->key.get(), raw, &length);
        return {{"keytype", "ed25519"},
                {"scheme", "ed25519"},
                {"keyval",
                 {{"public", to_hex(std::string_view(reinterpret_cast<char*>(raw), length))}}}};
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key_->key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    const std::string pem(data, static_cast<std::size_t>(size));
    if (key_->type == Type::EcdsaP256)
        return {
            {"keytype", "ecdsa"}, {"scheme", "ecdsa-sha2-nistp256"}, {"keyval", {{"public", pem}}}};
    return {{"keytype", "rsa"}, {"scheme", "rsassa-pss-sha256"}, {"keyval", {{"public", pem}}}};
}

std::string SigningKey::sign_hex(std::string_view message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // The same digest choice as verify_signature: none for Ed25519, SHA-256 for the others.
    const EVP_MD* digest = key_->type == Type::Ed25519 ? nullptr : EVP_sha256();
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, digest, nullptr, key_->key.get()) != 1)
        throw TufError("cannot start signing: " + openssl_errors());
    if (key_->type == Type::RsaPss) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
        // A 32-byte salt, the size of a SHA-256 digest.
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
    }
    size_t length = 0;
    const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    // The first call passes no buffer and only reports the largest possible signature size; the
    // second call signs.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, msg, message.size()) != 1)
        throw TufError("signing failed: " + openssl_errors());
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, msg,
                       message.size()) != 1)
        throw TufError("signing failed: " + openssl_errors());
    // ECDSA DER signatures vary in length, so the buffer is cut to the size actually written.
    signature.resize(length);
    return to_hex(signature);
}

}  // namespace merrowfen::tuf
