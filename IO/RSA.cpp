#include "IO/RSA.h"

#include "IO/CTCP.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "Util/CException.h"
#include "platform/Console.h"

namespace {

// Fills buf with bytes from the kernel's secure random source.
void secureBytes(unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t r = getrandom(buf + got, len - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(r);
    }
}

// count decimal digits, each uniform over 0..9 (bytes of 250 and above are
// drawn again so that no digit is favoured).
std::string randomDigits(int count) {
    std::string digits;
    if (count <= 0) return digits;
    digits.reserve(static_cast<size_t>(count));
    unsigned char buf[64];
    while (static_cast<int>(digits.size()) < count) {
        secureBytes(buf, sizeof buf);
        for (unsigned char b : buf) {
            if (b >= 250) continue;
            digits.push_back(static_cast<char>('0' + b % 10));
            if (static_cast<int>(digits.size()) == count) break;
        }
    }
    return digits;
}

void setDecimal(mpz_t z, const std::string& digits) {
    if (digits.empty() || mpz_set_str(z, digits.c_str(), 10) != 0) mpz_set_ui(z, 0);
}

ZTString toDecimal(const mpz_t z) {
    char* text = mpz_get_str(nullptr, 10, z);
    ZTString out(text);
    void (*freeFunc)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freeFunc);
    freeFunc(text, std::char_traits<char>::length(text) + 1);
    return out;
}

bool isDecimal(const ZTString& text) {
    const char* s = text.c_str();
    if (s == nullptr || *s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

RSA::RSA(int keyLen_) : keyLen(keyLen_) {
    mpz_inits(n, e, d, nullptr);

    // The public exponent: at least two digits, made odd.
    std::string eDigits = randomDigits(keyLen < 2 ? 2 : keyLen);
    if ((eDigits.back() - '0') % 2 == 0) eDigits.back() = '1';
    setDecimal(e, eDigits);

    mpz_t a, p, q, phi, g;
    mpz_inits(a, p, q, phi, g, nullptr);
    setDecimal(a, randomDigits(keyLen));
    mpz_nextprime(p, a);
    setDecimal(a, randomDigits(keyLen));
    mpz_nextprime(q, a);
    // Two equal primes would make a modulus whose decode does not undo encode;
    // with short keys the draw can hit the same prime twice.
    if (mpz_cmp(p, q) == 0) mpz_nextprime(q, q);

    mpz_mul(n, p, q);
    mpz_sub_ui(p, p, 1);
    mpz_sub_ui(q, q, 1);
    mpz_mul(phi, p, q);

    for (mpz_gcd(g, e, phi); mpz_cmp_ui(g, 1) != 0; mpz_gcd(g, e, phi)) mpz_add_ui(e, e, 2);
    mpz_invert(d, e, phi);

    mpz_clears(a, p, q, phi, g, nullptr);

    orva::consoleWrite(orva::ConsoleStream::Out,
                       "Klucz publiczny : e=" + toDecimal(e).str() + ", \nn=" + toDecimal(n).str() + "\n");
}

RSA::~RSA() { mpz_clears(n, e, d, nullptr); }

ZTString RSA::getPublicKey() const { return toDecimal(e); }

ZTString RSA::getSecondKey() const { return toDecimal(n); }

ZTString RSA::decode(ZTString c) const { return convertText(d, n, c); }

ZTString RSA::encode(ZTString m) const { return convertText(e, n, m); }

ZTString RSA::convertText(const mpz_t exponent, const mpz_t modulus, ZTString text) {
    // Anything but plain digits is refused: a peer that sends no number must
    // not end up with an empty (plain text) session key.
    if (!isDecimal(text)) throw ClientException(__FILE__, __LINE__, CTCP::kUnnormalText);

    mpz_t c, r;
    mpz_inits(c, r, nullptr);
    mpz_set_str(c, text.c_str(), 10);
    // The constant-time power keeps the private exponent from showing in the
    // timing; it needs an odd modulus and a positive exponent.
    if (mpz_odd_p(modulus) && mpz_sgn(exponent) > 0)
        mpz_powm_sec(r, c, exponent, modulus);
    else
        mpz_powm(r, c, exponent, modulus);
    ZTString out = toDecimal(r);
    mpz_clears(c, r, nullptr);
    return out;
}
