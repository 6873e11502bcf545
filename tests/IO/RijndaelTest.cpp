/*
 * Checks the Rijndael block cipher and MyRijndael, which enciphers byte ranges of any length at an
 * offset in a buffer. Rijndael is held to published block vectors for each key length, to the
 * error codes of init and to the Invalid state a failed init leaves. MyRijndael is held to known
 * answers, its rule for turning key text into a key, the XOR it uses below one block, round trips
 * of lengths 0 to 100, and ranges it must leave alone. fromHex, toHex and pattern convert between
 * bytes and the hex strings the cases are written in.
 */
#include "IO/MyRijndael.h"
#include "IO/Rijndael.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads two hex digits per byte; a trailing odd digit is dropped because the loop needs both
// digits present.
std::vector<unsigned char> fromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Lower-case hex, high nibble first, so the byte 0x3A becomes "3a".
std::string toHex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

// FIPS-197 appendix C: plaintext 00112233..ff, key 000102.. of each length.
TEST(Rijndael, Fips197BlockVectors) {
    // keyLength is the constant given to init, keyBytes the number of key bytes it reads, and
    // rounds the round count expected for that length: 10, 12 or 14.
    struct Case {
        int keyLength;
        size_t keyBytes;
        unsigned rounds;
        const char* cipher;
    };
    const Case cases[] = {
        {Rijndael::Key16Bytes, 16, 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {Rijndael::Key24Bytes, 24, 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {Rijndael::Key32Bytes, 32, 14, "8ea2b7ca516745bfeafc49904b496089"},
    };
    const auto plain = fromHex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyBytes);
        std::vector<unsigned char> key(c.keyBytes);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
        Rijndael enc, dec;
        // The encryptor is set up in CBC and the decryptor in ECB: the first CBC block must match
        // the ECB vector and must decipher back under ECB.
        ASSERT_EQ(enc.init(Rijndael::CBC, Rijndael::Encrypt, key.data(), c.keyLength), 0);
        ASSERT_EQ(dec.init(Rijndael::ECB, Rijndael::Decrypt, key.data(), c.keyLength), 0);
        EXPECT_EQ(enc.rounds(), c.rounds);
        unsigned char block[16];
        ASSERT_EQ(enc.encrypt(plain.data(), block), 0);
        EXPECT_EQ(toHex(block, 16), c.cipher);
        // Input and output are the same buffer, so in-place deciphering is covered.
        ASSERT_EQ(dec.decrypt(block, block), 0);  // in place
        EXPECT_EQ(toHex(block, 16), "00112233445566778899aabbccddeeff");
    }
}

TEST(Rijndael, InitErrorsLeaveTheObjectInvalid) {
    unsigned char key[32] = {};
    struct Case {
        int mode, direction, keyLength;
        const unsigned char* key;
        int result;
    };
    // Bad mode 3 or -1 gives -1, direction 2 gives -2, key length 3 or -1 gives -3, and a null key
    // gives -4.
    const Case cases[] = {
        {3, 0, 2, key, -1}, {-1, 0, 2, key, -1}, {0, 2, 2, key, -2},
        {0, 0, 3, key, -3}, {0, 0, -1, key, -3}, {0, 0, 2, nullptr, -4},
    };
    for (const Case& c : cases) {
        Rijndael r;
        // A successful init first shows that a failed one afterwards does not keep the earlier
        // valid state.
        ASSERT_EQ(r.init(0, 0, key, 2), 0);
        EXPECT_EQ(r.init(c.mode, c.direction, c.key, c.keyLength), c.result);
        EXPECT_EQ(r.state(), Rijndael::Invalid);
        unsigned char block[16] = {1, 2, 3};
        unsigned char out[16] = {};
        // An invalid object returns -5 and leaves the output untouched, all zeros.
        EXPECT_EQ(r.encrypt(block, out), -5);
        EXPECT_EQ(toHex(out, 16), std::string(32, '0'));  // nothing written
    }
    Rijndael enc;
    ASSERT_EQ(enc.init(0, Rijndael::Encrypt, key, 2), 0);
    unsigned char block[16] = {};
    // Deciphering with an object set up to encrypt returns -6.
    EXPECT_EQ(enc.decrypt(block, block), -6);
}

// Values computed independently (Python "cryptography": AES-256-ECB per block,
// tail XORed with the last cipher block or with E(0)) over the bytes
// (i * 7 + 3) & 0xff.
struct KnownAnswer {
    // key is the key text, length the count of pattern bytes enciphered, and cipher the expected
    // result in hex, empty for length 0.
    const char* key;
    int length;
    const char* cipher;
};
// Lengths 0, 3, 4, 15, 16, 17 and 34 cover an empty range, ranges shorter than a block, exactly
// one block, one block with a one-byte tail, and two blocks with a two-byte tail, for each of
// three keys.
const KnownAnswer kKnown[] = {
    {"", 0, ""},
    {"", 3, "3886f3"},
    {"", 4, "3886f316"},
    {"", 15, "3886f31620602c82a1e04aea03d959"},
    {"", 16, "5747e57a91eefb4bf3fff27264540125"},
    {"", 17, "5747e57a91eefb4bf3fff2726454012524"},
    {"", 34, "5747e57a91eefb4bf3fff27264540125b7d005a5e65b49b9fa1b966e9752fba7543a"},
    {"abc", 0, ""},
    {"abc", 3, "1a81a6"},
    {"abc", 4, "1a81a679"},
    {"abc", 15, "1a81a6798eaa53004b4baecac16869"},
    {"abc", 16, "63d61e4670297fbc575fce9253bb6d0f"},
    {"abc", 17, "63d61e4670297fbc575fce9253bb6d0f10"},
    {"abc", 34, "63d61e4670297fbc575fce9253bb6d0ffc77795c1fd071e29c4b9a2e9acb64f21f9d"},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 0, ""},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 3, "83a257"},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 4, "83a257b7"},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 15, "83a257b74a9b722cfe6fa97ea4e045"},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 16, "bc8649479174781bfd0442f092c56ecc"},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 17, "bc8649479174781bfd0442f092c56ecccf"},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 34,
     "bc8649479174781bfd0442f092c56ecc39367f2f2233db322767077ac305511cdadc"},
};

// Byte i is (7i + 3) mod 256, so the bytes run 3, 10, 17, and so on.
std::vector<unsigned char> pattern(int n) {
    std::vector<unsigned char> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
    return v;
}

TEST(MyRijndael, KnownAnswersAtAnOffsetWithGuardBytesUntouched) {
    const size_t kOffset = 5, kGuard = 7;
    for (const KnownAnswer& k : kKnown) {
        SCOPED_TRACE(std::string("key '") + k.key + "' length " + std::to_string(k.length));
        MyRijndael cipher(ZTString(k.key), Rijndael::Key32Bytes);
        auto plain = pattern(k.length);
        // Five 0xEE bytes before and seven after the range show that encode and decode write only
        // inside offset and length.
        std::vector<unsigned char> buf(kOffset + plain.size() + kGuard, 0xEE);
        std::copy(plain.begin(), plain.end(), buf.begin() + kOffset);
        cipher.encode(buf.data(), static_cast<int>(kOffset), k.length);
        EXPECT_EQ(toHex(buf.data() + kOffset, plain.size()), k.cipher);
        for (size_t i = 0; i < kOffset; ++i) EXPECT_EQ(buf[i], 0xEE);
        for (size_t i = kOffset + plain.size(); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);
        cipher.decode(buf.data(), static_cast<int>(kOffset), k.length);
        EXPECT_EQ(toHex(buf.data() + kOffset, plain.size()), toHex(plain.data(), plain.size()));
        // After decode only the leading guard bytes are checked again.
        for (unsigned char b : std::vector<unsigned char>(buf.begin(), buf.begin() + kOffset)) EXPECT_EQ(b, 0xEE);
    }
}

TEST(MyRijndael, KeyTextRule) {
    // 40 characters key with their first 32; shorter texts are padded with '0'.
    auto enc = [](const char* key) {
        auto buf = pattern(34);
        MyRijndael(ZTString(key)).encode(buf.data(), 0, 34);
        return toHex(buf.data(), buf.size());
    };
    // A 40-character text gives the same result as its first 32 characters; "abc" the same as
    // "abc" padded with '0' to 32; both "" and "0" the same as 32 '0' characters.
    EXPECT_EQ(enc("0123456789abcdefghijklmnopqrstuvwxyzABCD"), enc("0123456789abcdefghijklmnopqrstuv"));
    EXPECT_EQ(enc("abc"), enc("abc00000000000000000000000000000"));
    EXPECT_EQ(enc(""), enc("00000000000000000000000000000000"));
    EXPECT_EQ(enc(""), enc("0"));
    // A one-character change in the key text changes the output.
    EXPECT_NE(enc("abc"), enc("abd"));
}

TEST(MyRijndael, ShortTextsShareTheirXorBytes) {
    // Below one block, encode and decode are the same XOR with E(0).
    MyRijndael cipher(ZTString("k"));
    unsigned char a[15], b[15];
    for (int i = 0; i < 15; ++i) {
        a[i] = static_cast<unsigned char>(i);
        b[i] = static_cast<unsigned char>(200 - i);
    }
    unsigned char a2[15], b2[15];
    std::copy(a, a + 15, a2);
    std::copy(b, b + 15, b2);
    cipher.encode(a2, 0, 15);
    cipher.encode(b2, 0, 15);
    // Different texts of the same short length change by the same bytes, so the changes are equal
    // byte for byte.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(a2[i] ^ a[i], b2[i] ^ b[i]);
    // Encoding again applies the same XOR and gives back the original bytes.
    cipher.encode(a2, 0, 15);  // the XOR undoes itself
    EXPECT_EQ(toHex(a2, 15), toHex(a, 15));
}

TEST(MyRijndael, RoundTripEveryLengthUpTo100) {
    MyRijndael cipher(ZTString("round-trip-key"));
    for (int n = 0; n <= 100; ++n) {
        auto plain = pattern(n);
        auto buf = plain;
        cipher.encode(buf.data(), 0, n);
        // A zero-length range is left as it is, so the change is only checked for n above 0.
        if (n > 0) {
            EXPECT_NE(buf, plain) << n;
        }
        cipher.decode(buf.data(), 0, n);
        EXPECT_EQ(buf, plain) << n;
    }
}

TEST(MyRijndael, NonsenseRangesTouchNothing) {
    MyRijndael cipher(ZTString("k"));
    auto buf = pattern(32);
    const auto before = buf;
    // A negative offset or length, a null buffer, and a cipher built without a key each leave the
    // buffer exactly as it was.
    cipher.encode(buf.data(), -1, 16);
    cipher.encode(buf.data(), 0, -5);
    cipher.decode(buf.data(), -3, 4);
    unsigned char* none = nullptr;
    cipher.encode(none, 0, 16);
    MyRijndael keyless;
    keyless.encode(buf.data(), 0, 32);
    EXPECT_EQ(buf, before);
}

}  // namespace
