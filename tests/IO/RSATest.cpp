// RSA key pair: exponent and modulus shape, round trips, refusal of
// non-numbers, and concurrent decodes on one shared pair.
#include <gmp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IO/CTCP.h"
#include "IO/RSA.h"
#include "Util/CException.h"
#include "platform/Settings.h"
#include "support/Loopback.h"

namespace {

// A GMP number as a small owning value, for the test's own arithmetic.
struct Big {
    mpz_t v;
    Big() { mpz_init(v); }
    explicit Big(const ZTString& text) { mpz_init_set_str(v, text.cstr(), 10); }
    ~Big() { mpz_clear(v); }
    Big(const Big&) = delete;
    Big& operator=(const Big&) = delete;
    std::string str() const {
        std::string s(mpz_sizeinbase(v, 10) + 2, '\0');
        mpz_get_str(s.data(), 10, v);
        s.resize(std::char_traits<char>::length(s.c_str()));
        return s;
    }
};

// Making a 256-digit pair takes a noticeable moment: one pair serves the suite.
const RSA& serverPair() {
    static const RSA* pair = new RSA(256);
    return *pair;
}

// A uniformly random number below n.
std::string randomBelow(const Big& n, gmp_randstate_t rng) {
    Big x;
    mpz_urandomm(x.v, rng, n.v);
    return x.str();
}

}  // namespace

// Each prime is the next above 256 uniform decimal digits, leading zeros
// allowed, so the modulus is below 10^512 (1701 bits, one more should a
// prime pass 10^256) and is much shorter only by a rare draw: under 1690
// bits about once in 200 pairs, under 1600 bits never in practice (about
// once in 10^28).
TEST(RSA, ServerPairHasOddExponentAndAModulusOfAbout1700Bits) {
    Big e(serverPair().getPublicKey());
    Big n(serverPair().getSecondKey());
    EXPECT_TRUE(mpz_odd_p(e.v));
    EXPECT_GE(mpz_sizeinbase(n.v, 2), 1600u);
    EXPECT_LE(mpz_sizeinbase(n.v, 2), 1702u);
    EXPECT_LE(serverPair().getPublicKey().length(), 256 + 1);  // +2 steps may add a digit
    EXPECT_EQ(serverPair().getKeyLen(), 256);
}

// decode undoing encode for every number below n is what makes e coprime to
// (p-1)(q-1): the private exponent exists and inverts it.
TEST(RSA, EncodeThenDecodeGivesBackNumbersBelowN) {
    const RSA& rsa = serverPair();
    Big n(rsa.getSecondKey());
    gmp_randstate_t rng;
    gmp_randinit_default(rng);
    gmp_randseed_ui(rng, 7);
    Big nMinus1;
    mpz_sub_ui(nMinus1.v, n.v, 1);
    std::vector<std::string> samples = {"0", "1", "2", "12345678901234567890", nMinus1.str()};
    for (int i = 0; i < 5; ++i) samples.push_back(randomBelow(n, rng));
    for (const std::string& m : samples) {
        ZTString c = rsa.encode(ZTString(m));
        EXPECT_EQ(rsa.decode(c).str(), m) << m;
    }
    gmp_randclear(rng);
}

TEST(RSA, ZeroAndOneMapToThemselves) {
    EXPECT_EQ(serverPair().decode("0").str(), "0");
    EXPECT_EQ(serverPair().decode("1").str(), "1");
    EXPECT_EQ(serverPair().encode("0").str(), "0");
    EXPECT_EQ(serverPair().encode("1").str(), "1");
}

// A peer that sends anything but a plain decimal number must not get a key
// (an empty result would switch the link to plain text).
TEST(RSA, TextThatIsNotADecimalNumberIsRefused) {
    const ZTString bad[] = {ZTString(), ZTString(""), ZTString("12a"), ZTString("-5"), ZTString(" 12"),
                            ZTString("1 2"), ZTString("0x1F"), ZTString("+7"), ZTString("#OK")};
    for (const ZTString& text : bad) {
        try {
            serverPair().decode(text);
            ADD_FAILURE() << "accepted '" << text.cstr() << "'";
        } catch (ClientException& ex) {
            EXPECT_EQ(ex.getMessage().str(), "Client send unnormal data");
        }
        EXPECT_THROW(serverPair().encode(text), ClientException);
    }
}

// Short keys exercise the corners of the making: tiny primes (2 among them),
// an exponent of two digits, and the same prime drawn twice. With a modulus
// this small every number below it (or an even spread of them) can be tried.
TEST(RSA, ShortKeysRoundTripEveryNumberBelowTheModulus) {
    for (int keyLen : {0, 1, 2, 3}) {
        for (int round = 0; round < 25; ++round) {
            RSA rsa(keyLen);
            EXPECT_EQ(rsa.getKeyLen(), keyLen);
            Big e(rsa.getPublicKey());
            EXPECT_TRUE(mpz_odd_p(e.v)) << keyLen;
            const long n = std::stol(rsa.getSecondKey().str());
            ASSERT_GT(n, 2) << keyLen;
            const long step = n <= 400 ? 1 : n / 400;
            for (long m = 0; m < n; m += step) {
                ZTString text(std::to_string(m));
                ASSERT_EQ(rsa.decode(rsa.encode(text)).str(), text.str())
                    << "keyLen " << keyLen << " n " << n << " e " << rsa.getPublicKey().cstr();
            }
        }
    }
}

TEST(RSA, SetKeyLenMakesNoNewKey) {
    RSA rsa(8);
    ZTString e = rsa.getPublicKey(), n = rsa.getSecondKey();
    rsa.setKeyLen(3);
    EXPECT_EQ(rsa.getKeyLen(), 3);
    EXPECT_EQ(rsa.getPublicKey(), e);
    EXPECT_EQ(rsa.getSecondKey(), n);
}

// Every connection thread decodes with the one server pair at the same time.
TEST(RSAThreaded, ConcurrentDecodesOnOnePair) {
    const RSA& rsa = serverPair();
    std::vector<std::string> plain;
    std::vector<ZTString> cipher;
    for (int i = 0; i < 8; ++i) {
        plain.push_back(std::to_string(1000003L * (i + 1)) + "987654321");
        cipher.push_back(rsa.encode(ZTString(plain.back())));
    }
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 3; ++k)
                for (size_t i = 0; i < plain.size(); ++i)
                    if (rsa.decode(cipher[i]).str() != plain[i]) ++wrong[static_cast<size_t>(t)];
        });
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

namespace {

ByteArray frameOf(const std::string& s) {
    ByteArray a(static_cast<int>(s.size()));
    if (!s.empty()) a.setBytes(s.data(), 0, 0, static_cast<int>(s.size()));
    return a;
}

std::string receive(CTCP& tcp, int s) {
    ByteArray a;
    tcp.RecData(s, &a, 1000);
    return a.getLength() ? std::string(a.getArray(0), static_cast<size_t>(a.getLength())) : "";
}

}  // namespace

// The workstation's side of the key exchange, played over a loopback link
// under the initial link key: it takes e and n, picks its own number k and
// sends c = k^e mod n; the server turns c back into k with its private
// exponent. Both then key the link with the decimal text of k.
TEST(RSA, KeyExchangeGivesBothSidesTheSameSessionKey) {
    const RSA& rsa = serverPair();
    orva::test::LoopbackPair link;
    CTCP server, station;
    server.setEnigma(ZTString(orva::Settings::get().keyLink));
    station.setEnigma(ZTString(orva::Settings::get().keyLink));

    ByteArray out = frameOf("PUBLIC_KEY");
    station.SendData(link.client(), &out);
    ASSERT_EQ(receive(server, link.server()), "PUBLIC_KEY");
    out = frameOf(rsa.getPublicKey().str());
    server.SendData(link.server(), &out);
    out = frameOf(rsa.getSecondKey().str());
    server.SendData(link.server(), &out);

    Big e(ZTString(receive(station, link.client())));
    Big n(ZTString(receive(station, link.client())));
    gmp_randstate_t rng;
    gmp_randinit_default(rng);
    gmp_randseed_ui(rng, 2024);
    Big k, c;
    mpz_urandomb(k.v, rng, 200);
    gmp_randclear(rng);
    mpz_powm(c.v, k.v, e.v, n.v);
    const std::string stationKey = k.str();
    out = frameOf(c.str());
    station.SendData(link.client(), &out);

    const ZTString received(receive(server, link.server()));
    out = frameOf("#OK");
    server.SendData(link.server(), &out);
    ASSERT_EQ(receive(station, link.client()), "#OK");
    const ZTString serverKey = rsa.decode(received);
    EXPECT_EQ(serverKey.str(), stationKey);

    server.setEnigma(serverKey);
    station.setEnigma(ZTString(stationKey));
    out = frameOf("LOG");
    station.SendData(link.client(), &out);
    EXPECT_EQ(receive(server, link.server()), "LOG");
    out = frameOf("4");
    server.SendData(link.server(), &out);
    EXPECT_EQ(receive(station, link.client()), "4");
}
