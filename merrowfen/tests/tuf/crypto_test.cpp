/*
 * Exercises the crypto layer the update client relies on: canonical JSON encoding, key generation,
 * signing and verification for three key types, validation of public key documents, PEM storage
 * with owner-only permissions, and hashing. Key ids are tied to the encoder, because the test
 * expects a key's id to be the SHA-256 hex of its canonical public key JSON, so any change to
 * canonical_json changes every id. Each test stands alone; the PEM test needs only a writable
 * temporary directory.
 */
#include "tuf/crypto.hpp"

#include <gtest/gtest.h>

#include "helpers/platform.hpp"
#include "helpers/temp_dir.hpp"
#include "tuf/canonical_json.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::tuf {
namespace {

using nlohmann::json;

TEST(CanonicalJson, SortedCompactOnlyBackslashAndQuoteEscaped) {
    // Keys come out in byte order, so "A" (0x41) sorts before "a" (0x61) and "b". Only quote and
    // backslash gain escapes; the newline, é and the 0x01 control byte are written as raw bytes.
    const json value =
        json::parse(R"({"b": [1, -2, true, null], "a": "line\nnext \"q\" \\ é \u0001", "A": {}})");
    EXPECT_EQ(canonical_json(value),
              "{\"A\":{},\"a\":\"line\nnext \\\"q\\\" \\\\ é \x01\",\"b\":[1,-2,true,null]}");
    // The largest unsigned 64-bit value must come out as its exact digits, not as a rounded float.
    EXPECT_EQ(canonical_json(json::parse("18446744073709551615")), "18446744073709551615");
    EXPECT_THROW(canonical_json(json::parse(R"({"x": 1.5})")), FormatError);
    // nlohmann parses 1e3 as a float, so exponent notation is refused like 1.5 even though its
    // value is whole.
    EXPECT_THROW(canonical_json(json::parse("[1e3]")), FormatError);
}

TEST(Crypto, EverySchemeSignsAndVerifies) {
    for (const auto type :
         {SigningKey::Type::Ed25519, SigningKey::Type::EcdsaP256, SigningKey::Type::RsaPss}) {
        // A fresh key per scheme, so one scheme's result cannot leak into the next pass of the
        // loop.
        const SigningKey key = SigningKey::generate(type);
        const json pub = key.public_key();
        SCOPED_TRACE(pub["scheme"].get<std::string>());
        const std::string sig = key.sign_hex("message");
        EXPECT_TRUE(verify_signature(pub, "message", sig));
        EXPECT_FALSE(verify_signature(pub, "massage", sig));
        // Empty, non-hex and truncated signatures must yield false rather than throw, or
        // EXPECT_FALSE would fail on the exception.
        EXPECT_FALSE(verify_signature(pub, "message", ""));
        EXPECT_FALSE(verify_signature(pub, "message", "zz"));
        // Dropping the first two hex digits removes one byte of the signature.
        EXPECT_FALSE(verify_signature(pub, "message", sig.substr(2)));
        const SigningKey other = SigningKey::generate(type);
        EXPECT_FALSE(verify_signature(other.public_key(), "message", sig));
        EXPECT_EQ(key.id(), sha256_hex(canonical_json(pub)));
    }
}

// One case each for an unknown key type, an ed25519 value too short for a key, ecdsa text that is
// not PEM, and a key with no keyval at all.
TEST(Crypto, UnknownOrBrokenKeysAreFormatErrors) {
    const json CASES[] = {
        {{"keytype", "dsa"}, {"scheme", "dsa"}, {"keyval", {{"public", "00"}}}},
        {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", "abcd"}}}},
        {{"keytype", "ecdsa"},
         {"scheme", "ecdsa-sha2-nistp256"},
         {"keyval", {{"public", "not pem"}}}},
        {{"keytype", "ed25519"}, {"scheme", "ed25519"}},
    };
    for (const auto& key : CASES) EXPECT_THROW(check_public_key(key), FormatError) << key.dump();
}

TEST(Crypto, SavedKeysLoadAgainAndOnlyTheirOwnerCanReadThem) {
    test::TempDir dir;
    // A key saved over a file that others could read must not stay readable to them.
    test::write_file(dir / "k.pem", "old");
    // Mode 0644 makes the old file readable by group and others before the key is saved over it.
    std::filesystem::permissions(dir / "k.pem", std::filesystem::perms(0644));
    const SigningKey key = SigningKey::generate(SigningKey::Type::Ed25519);
    key.save_pem(dir / "k.pem");
    // Permission bits are only compared where the helper says POSIX modes apply; the load checks
    // below run everywhere.
    if (test::POSIX_MODES) {
        EXPECT_EQ(
            std::filesystem::status(dir / "k.pem").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // Loading yields the same id, so the saved PEM holds the whole key pair, not just the public
    // half.
    EXPECT_EQ(SigningKey::load_pem(dir / "k.pem").id(), key.id());
    // A second path covers a file created by save_pem itself, as opposed to one it overwrites.
    key.save_pem(dir / "fresh.pem");
    if (test::POSIX_MODES) {
        EXPECT_EQ(
            std::filesystem::status(dir / "fresh.pem").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_EQ(SigningKey::load_pem(dir / "fresh.pem").id(), key.id());
}

TEST(Crypto, Hashes) {
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Hasher h("sha512");
    h.update("a");
    h.update("bc");
    // Feeding "a" then "bc" must give the digest of the whole input; only its first 16 hex digits
    // are compared.
    EXPECT_EQ(h.hex_digest().substr(0, 16), "ddaf35a193617aba");
    // An unsupported algorithm name fails at construction, before any data is fed.
    EXPECT_THROW(Hasher("md5"), FormatError);
}

}  // namespace
}  // namespace merrowfen::tuf
