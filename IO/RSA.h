#pragma once
// One RSA key pair on GNU MP big integers, turning decimal texts into decimal
// texts. The server makes one pair at start (primes of 256 decimal digits)
// and uses it to receive each workstation's session key.
//
// The private exponent never leaves this object: there is no getter for it,
// and it is never printed, logged or stored.
#include <gmp.h>

#include "Util/ZTString.h"

class RSA {
public:
    // Makes a new key pair: primes drawn with keyLen decimal digits each.
    explicit RSA(int keyLen);
    virtual ~RSA();

    RSA(const RSA&) = delete;
    RSA& operator=(const RSA&) = delete;

    ZTString getPublicKey() const;  // e, decimal
    ZTString getSecondKey() const;  // n, decimal
    ZTString decode(ZTString c) const;  // c^d mod n, decimal
    ZTString encode(ZTString m) const;  // m^e mod n, decimal

    // text^exponent mod modulus, as decimal text. A text that is not a plain
    // decimal number raises ClientException "Client send unnormal data".
    static ZTString convertText(const mpz_t exponent, const mpz_t modulus, ZTString text);

    int getKeyLen() const { return keyLen; }
    void setKeyLen(int len) { keyLen = len; }  // makes no new key

private:
    int keyLen;
    mpz_t n;
    mpz_t e;
    mpz_t d;
};
