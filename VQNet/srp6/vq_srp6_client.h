// The client side of the SRP-6 device login: A, the premaster secret S, the proofs M1
// and M2, and the session key material derived from S once the device's proof matched.
// Owned by the blocking socket and by the media connection, one exchange at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/bn.h>

#include "srp6/srp6_proof.h"

// A pointer and a 32-bit length; pieces handed out point into the client and stay valid
// until its next call.
struct string_piece {
    const char* data = nullptr;
    std::uint32_t size = 0;

    string_piece() = default;
    string_piece(const char* d, std::uint32_t n) : data(d), size(n) {}
    bool empty() const { return !data || size == 0; }
};

class vq_srp6_client {
public:
    static constexpr std::size_t kKeyBlock = 1024;
    static constexpr std::size_t kSecretBytes = 32;

    vq_srp6_client() = default;
    ~vq_srp6_client();
    vq_srp6_client(const vq_srp6_client&) = delete;
    vq_srp6_client& operator=(const vq_srp6_client&) = delete;

    // Starts a new exchange: group by name (only "1024"), 32 random bytes as a, A = g^a mod N.
    // Refuses an empty identity or a null password (an empty one is allowed). Every
    // secret of the previous exchange is cleansed first.
    bool init_user_password(const std::string& identity, const char* password, const char* group_name);
    // The same with a given a (known-answer tests only).
    bool init_user_password_with_a(const std::string& identity, const char* password, const char* group_name,
                                   const std::uint8_t* a, std::size_t a_len);

    // A as upper-case hexadecimal text; false before a start.
    bool get_A(string_piece& out) const;

    // From the device's B and salt (hexadecimal texts): u, x, S, then M1 and the expected
    // M2. Fails for empty or non-hexadecimal texts, B mod N = 0, u = 0, and any step.
    bool get_M1(string_piece B, string_piece salt, string_piece& M1);

    // True only when `M2` has the length and bytes of the expected proof (compared in
    // constant time); then fills the key material from S.
    bool authenticated(string_piece M2);

    // Protection mode that decides the key length handed out (set after the exchange).
    void set_mode(int mode) { m_mode = mode; }
    int mode() const { return m_mode; }

    // Key bytes: 32 in mode 4, else 1024. False before the proof matched.
    bool get_key(string_piece& out) const;
    // Key bytes and IV bytes, 1024 each. False before the proof matched.
    bool get_key_iv(string_piece& key, string_piece& iv) const;

private:
    void clear_exchange();
    void clear_proofs();

    const vqnet::srp_group* m_group = nullptr;
    std::string m_identity;
    std::string m_password;
    BIGNUM* m_a = nullptr;
    BIGNUM* m_A = nullptr;
    BIGNUM* m_S = nullptr;
    std::string m_A_text;
    std::string m_M1_text;
    std::string m_M2_text;
    int m_mode = 0;
    bool m_authenticated = false;
    std::uint8_t m_key_material[2 * kKeyBlock] = {};
};

namespace vqnet {

// The SRP identity of a user name: its SHA-256 digest as 64 upper-case hex characters.
std::string srp6_identity(const std::string& user);

} // namespace vqnet
