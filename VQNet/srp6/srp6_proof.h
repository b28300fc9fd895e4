// The two SRP-6 proofs of the device login, with a layout of their own, and the RFC 5054
// group the login uses.
#pragma once

#include <openssl/bn.h>

// Client proof: SHA-1((SHA-1(pad(N)) XOR SHA-1(g)) | SHA-1(I) | pad(s) | pad(A) | pad(B) |
// pad(S)), g in its own minimal bytes, pad() to the byte length of N. Null when s, A, B
// or S is not below N (N itself passes) or a digest step fails. The caller frees it.
BIGNUM* SRC_Calc_M1(const BIGNUM* N, const BIGNUM* g, const char* I, const BIGNUM* s, const BIGNUM* A,
                    const BIGNUM* B, const BIGNUM* S);

// Expected device proof: SHA-1(pad(A) | pad(M1) | pad(S)); null when A, M1 or S is not
// below N (N itself passes) or a digest step fails.
BIGNUM* SRC_Calc_M2(const BIGNUM* N, const BIGNUM* A, const BIGNUM* M1, const BIGNUM* S);

namespace vqnet {

// The group the login names "1024": RFC 5054's 1024-bit prime with generator 2. Both
// numbers are built once and shared read-only.
struct srp_group {
    const BIGNUM* N;
    const BIGNUM* g;
};
// Null for any name other than "1024".
const srp_group* srp_group_by_name(const char* name);

// H(x | y) over the numbers padded to the length of N (u = H(PAD(A) | PAD(B)) and
// k = H(N | PAD(g))); null on failure. The caller frees it.
BIGNUM* srp_hash_padded(const BIGNUM* N, const BIGNUM* x, const BIGNUM* y);

} // namespace vqnet
