// The Authorization value that answers a 401: Digest (RFC 7616: MD5, SHA-256, their session
// variants, user-name hashing) when a Digest challenge is offered, otherwise Basic. Used by
// the HTTP client's connections and the HTTP API login connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vq_http/http_challenge.h"

namespace parse_details {

// Gives the client nonce of one Digest answer (tests inject fixed ones); by default a
// fresh random UUID text.
using cnonce_source = std::function<std::string()>;

// The answer a connection keeps once it has answered a 401: Basic, reused as is, or one
// Digest challenge, answered again for each later request with the next nonce count.
class authorization_state {
public:
    enum class scheme { none, basic, digest };

    authorization_state() = default;
    authorization_state(const authorization_state&) = delete;
    authorization_state& operator=(const authorization_state&) = delete;
    ~authorization_state() { clear(); }

    // Chooses the answer to the WWW-Authenticate fields of one 401: the first Digest
    // challenge of the strongest algorithm it can answer (SHA-256 before MD5, each with its
    // session variant); Basic only for a Basic challenge or a 401 without any. False when
    // nothing can be answered (a Digest offered that cannot be answered never falls back
    // to Basic; a scheme other than Digest and Basic is not answered).
    bool choose(const std::vector<std::string>& fields);

    // The value for one request: Basic as chosen, or Digest for `method` and `uri` with the
    // next nonce count and a new client nonce. False when nothing was chosen or no client
    // nonce could be drawn.
    bool build(const std::string& user, const std::string& pwd, const std::string& method, const std::string& uri,
               std::string& out, const cnonce_source& cnonce = cnonce_source());

    scheme kind() const { return m_kind; }
    // The chosen Digest challenge says its nonce was stale (stale=true).
    bool stale() const { return m_stale; }
    // Forgets the choice and overwrites what it held.
    void clear();

private:
    bool take_digest(const param_table& params);

    scheme m_kind = scheme::none;
    std::string m_realm;
    std::string m_nonce;
    std::string m_opaque;
    std::string m_algorithm; // as received; empty when the challenge named none
    std::string m_qop;       // "auth", or empty when the challenge offered no qop
    bool m_hasOpaque = false;
    bool m_sha256 = false;
    bool m_session = false;
    bool m_userhash = false;
    bool m_stale = false;
    unsigned long m_nc = 1; // nonce count of the next answer
};

// One Authorization value for `challenge` (one WWW-Authenticate value; empty: none) and a
// random client nonce. False when no value can be made.
bool build_authorization(const std::string& user, const std::string& pwd, const std::string& challenge,
                         const std::string& method, const std::string& uri, std::string& out);

// The same for every WWW-Authenticate field of a 401, with the client nonce from `cnonce`.
bool build_authorization(const std::string& user, const std::string& pwd, const std::vector<std::string>& fields,
                         const std::string& method, const std::string& uri, std::string& out,
                         const cnonce_source& cnonce);

} // namespace parse_details
