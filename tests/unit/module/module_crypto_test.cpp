/*
 * Tests the cryptography behind signed modules from the bottom up: BearSSL's SHA-256 on known
 * messages, the DER reader on hand-made encodings, then the certificate parser, the PKCS#7 parser
 * and the verifier on signatures made through openssl_keys. our_answer runs the last steps in the
 * order they depend on, since the verifier needs a ring of parsed keys. Its result is compared
 * with openssl's verdict on the same bytes and with an exact error number.
 */
#include <bearssl_hash.h>

#include <cstring>
#include <memory>

#include "kernel/module/der.h"
#include "kernel/module/module_sig.h"
#include "orvex/errno.h"
#include "tests/unit/module/module_test_fixture.h"

namespace orvex::test {
namespace {

// Feeds the same bytes repeat times into one hash, so the digest is that of the joined message,
// not of one piece.
std::string sha256_hex(const void *data, size_t length, size_t repeat = 1) {
  br_sha256_context ctx;
  br_sha256_init(&ctx);
  for (size_t i = 0; i < repeat; ++i)
    br_sha256_update(&ctx, data, length);
  u8 digest[32];
  br_sha256_out(&ctx, digest);
  std::string hex;
  char two[3];
  for (u8 b : digest) {
    std::snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

// FIPS 180-2's examples, and the empty message.
TEST(ModuleCrypto, Sha256KnownAnswers) {
  EXPECT_EQ(sha256_hex("abc", 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 56 characters leave no room for the padding byte and the 8-byte length in a 64-byte block,
  // which forces a second one.
  const char two_blocks[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(sha256_hex(two_blocks, std::strlen(two_blocks)),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million 'a' in pieces of 1000 = 15 * 64 + 40 bytes, so updates also begin in the middle of a
  // block.
  std::vector<char> thousand(1000, 'a');
  EXPECT_EQ(sha256_hex(thousand.data(), thousand.size(), 1000),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

int our_answer(const openssl_keys &keys, const std::vector<u8> &data,
               const std::vector<u8> &pkcs7) {
  std::vector<u8> der = keys.certificate_der();
  kernel::module_key key;
  EXPECT_EQ(kernel::x509_parse_rsa_key(der.data(), der.size(), &key), 0);
  kernel::module_keyring ring{&key, 1};
  return kernel::pkcs7_verify_detached(data.data(), data.size(), pkcs7.data(), pkcs7.size(), &ring,
                                       nullptr);
}

// For signatures openssl makes, the verifier agrees with openssl cms -verify
// on the same bytes: good ones, changed content, a changed signature, and a
// signature by another key of the same name.
TEST(ModuleCrypto, AgreesWithOpensslAcrossKeySizes) {
  std::vector<u8> data(3000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<u8>(i * 7 + 3);
  for (u32 bits : {1024u, 2048u, 3072u, 4096u}) {
    SCOPED_TRACE(bits);
    openssl_keys keys(bits, "Orvex size test");
    openssl_keys impostor(bits, "Orvex size test");
    std::vector<u8> sig = keys.sign(data);

    EXPECT_TRUE(keys.openssl_verifies(data, sig));
    EXPECT_EQ(our_answer(keys, data, sig), 0);

    std::vector<u8> changed = data;
    // The signature still names our key, so the failure is a rejected key and not a missing one as
    // for the impostor below.
    changed[1234] ^= 0x40;
    EXPECT_FALSE(keys.openssl_verifies(changed, sig));
    EXPECT_EQ(our_answer(keys, changed, sig), -err::keyrejected);

    std::vector<u8> bad_sig = sig;
    bad_sig[bad_sig.size() - 5] ^= 1;  // inside the RSA signature value
    EXPECT_FALSE(keys.openssl_verifies(data, bad_sig));
    EXPECT_EQ(our_answer(keys, data, bad_sig), -err::keyrejected);

    // Another key names a different serial: no key of ours matches.
    std::vector<u8> other = impostor.sign(data);
    EXPECT_FALSE(keys.openssl_verifies(data, other));
    EXPECT_EQ(our_answer(keys, data, other), -err::nokey);
  }
}

TEST(ModuleCrypto, SignerNamedByKeyIdentifier) {
  openssl_keys keys(2048, "Orvex key id test");
  std::vector<u8> data(100, 0x5a);
  // -keyid makes openssl name the signer by subject key identifier in place of issuer and serial
  // number, so the issuer must come back empty.
  std::vector<u8> sig = keys.sign(data, "sha256", "-keyid");
  kernel::pkcs7_signer signer;
  ASSERT_EQ(kernel::pkcs7_parse_signed_data(sig.data(), sig.size(), &signer), 0);
  EXPECT_GT(signer.key_id.length, 0u);
  EXPECT_EQ(signer.issuer.p, nullptr);
  EXPECT_TRUE(keys.openssl_verifies(data, sig));
  EXPECT_EQ(our_answer(keys, data, sig), 0);
}

// ------------------------------------------------------------ DER reading

TEST(DerReader, LengthsAndBounds) {
  struct {
    std::vector<u8> bytes;
    bool ok;
    u64 length;
  } cases[] = {
      {{0x04, 0x00}, true, 0},
      {{0x04, 0x02, 1, 2}, true, 2},
      {{0x04, 0x03, 1, 2}, false, 0},           // runs past the end
      {{0x04, 0x80, 0, 0}, false, 0},           // indefinite length
      {{0x04, 0x81, 0x7f}, false, 0},           // long form for a short length
      {{0x04, 0x82, 0x00, 0x80}, false, 0},     // leading zero length byte
      {{0x04, 0x85, 1, 0, 0, 0, 0}, false, 0},  // five length bytes
      {{0x1f, 0x01, 0x00}, false, 0},           // multi-byte tag
      {{0x04}, false, 0},
      {{0x04, 0x84, 0xff, 0xff, 0xff, 0xff}, false, 0},  // huge, nothing behind it
  };
  // 128 is the smallest length that needs the long form: 0x81 says one length byte follows, 0x80
  // is the length, and 3 + 128 bytes fill the buffer to its end.
  std::vector<u8> long_item = {0x04, 0x81, 0x80};
  long_item.resize(3 + 0x80, 7);
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    kernel::der_cursor cur = kernel::der_open(c.bytes.data(), c.bytes.size());
    kernel::der_item item;
    EXPECT_EQ(kernel::der_next(&cur, &item), c.ok);
    if (c.ok) {
      EXPECT_EQ(item.length, c.length);
    } else {
      // A refused item must leave the cursor where it was, with all bytes still to read.
      EXPECT_EQ(cur.left, c.bytes.size());
    }
  }
  kernel::der_cursor cur = kernel::der_open(long_item.data(), long_item.size());
  kernel::der_item item;
  ASSERT_TRUE(kernel::der_next(&cur, &item));
  EXPECT_EQ(item.length, 0x80u);
  EXPECT_TRUE(kernel::der_at_end(cur));
}

TEST(DerReader, CertificateAndSignedDataFieldsPointInside) {
  openssl_keys keys(2048, "Orvex field test");
  std::vector<u8> der = keys.certificate_der();
  kernel::module_key key;
  ASSERT_EQ(kernel::x509_parse_rsa_key(der.data(), der.size(), &key), 0);
  EXPECT_EQ(key.exponent.length, 3u);  // 65537
  // DER puts a zero byte ahead of an integer whose top bit is set, so 257 bytes are accepted as
  // well as 256.
  EXPECT_GE(key.modulus.length, 256u);
  EXPECT_GT(key.key_id.length, 0u);  // openssl req adds one
  std::vector<u8> sig = keys.sign(std::vector<u8>(10, 1));
  kernel::pkcs7_signer signer;
  ASSERT_EQ(kernel::pkcs7_parse_signed_data(sig.data(), sig.size(), &signer), 0);
  EXPECT_TRUE(signer.digest_sha256);
  EXPECT_TRUE(signer.signature_rsa);
  // Without signed attributes the signature covers the digest of the content itself.
  EXPECT_FALSE(signer.signed_attributes);
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
  EXPECT_EQ(signer.signature.length, 256u);
  EXPECT_TRUE(kernel::pkcs7_signer_matches(signer, key));
  // Every prefix of a good blob is refused, none read past its end.
  for (size_t n = 0; n < sig.size(); ++n) {
    // n runs from 0, the empty blob, to one byte short of the whole blob, which was parsed with
    // success above.
    std::unique_ptr<u8[]> copy(new u8[n + 1]);
    std::memcpy(copy.get(), sig.data(), n);
    EXPECT_EQ(kernel::pkcs7_parse_signed_data(copy.get(), n, &signer), -err::badmsg) << n;
  }
}

}  // namespace
}  // namespace orvex::test
