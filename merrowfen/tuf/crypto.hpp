// crypto.hpp — hashes, hex, and the three TUF signature schemes on OpenSSL 3:
// ed25519, ecdsa-sha2-nistp256 (PEM keys, DER signatures) and rsassa-pss-sha256.
// Signing is here too, for the repository tool and the tests. Any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace merrowfen::tuf {

std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);  // nothing for bad hex

// Streaming hash of one algorithm ("sha256", "sha512"); throws FormatError for others.
class Hasher {
  public:
    explicit Hasher(const std::string& algorithm);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    void update(std::string_view bytes);
    std::string hex_digest();  // lowercase hex

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Every expected digest of one piece of data at once, fed as the data streams by.
// Throws FormatError for an unsupported algorithm; `expected` must outlive the set.
class DigestSet {
  public:
    explicit DigestSet(const std::map<std::string, std::string>& expected);
    void update(std::string_view bytes);
    // The first algorithm whose digest differs from the expected one, or nothing.
    std::optional<std::string> mismatch();

  private:
    const std::map<std::string, std::string>& expected_;
    std::vector<std::pair<std::string, Hasher>> hashers_;
};

std::string sha256_hex(std::string_view bytes);
bool is_supported_hash(const std::string& algorithm);

// A public key as TUF metadata carries it: {"keytype", "scheme", "keyval": {"public"}}.
// Throws FormatError for an unknown type or scheme or an unreadable key.
void check_public_key(const nlohmann::json& key);

// True when `signature_hex` is a valid signature of `message` by `key`. Bad hex, an
// empty signature or a wrong one give false, never a failure.
bool verify_signature(const nlohmann::json& key, std::string_view message,
                      std::string_view signature_hex);

// The keyid: lowercase hex SHA-256 of the key object's canonical JSON.
std::string key_id(const nlohmann::json& key);

// A private key for signing metadata.
class SigningKey {
  public:
    enum class Type { Ed25519, EcdsaP256, RsaPss };
    static SigningKey generate(Type type);
    static SigningKey load_pem(const std::filesystem::path& file);
    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;

    // Written with mode 0600.
    void save_pem(const std::filesystem::path& file) const;
    nlohmann::json public_key() const;
    std::string id() const { return key_id(public_key()); }
    std::string sign_hex(std::string_view message) const;

  private:
    struct Pkey;
    explicit SigningKey(std::unique_ptr<Pkey> key);
    std::unique_ptr<Pkey> key_;
};

}  // namespace merrowfen::tuf
