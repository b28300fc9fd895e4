/*
 * Chooses how to answer a server's authentication challenges and writes the Authorization value.
 * authorization_state::choose reads the challenge fields, prefers the strongest Digest it can
 * answer and otherwise may settle on Basic; build then turns that choice and the credentials into
 * the header text. The state can serve several requests, with a nonce count that rises from one
 * Digest answer to the next. The free build_authorization functions do both steps on a temporary
 * state.
 */
#include "vq_http/http_auth.h"

#include <cstdio>

#include "vq_http/http_digest_hash.h"

namespace parse_details {

namespace {

// Printed (as the recorders' tools expect) when a Digest challenge cannot be answered:
// 386 nothing to answer, 402 parameters that do not parse.
void illegal_param(int where) { std::printf("illegal param!!!!!!!!!!!!!!!!!!!!!%d\n", where); }

bool contains_digest(const std::string& text)
{
    // Written as i + 6 rather than size() - 6, which would wrap around for texts shorter than six
    // characters.
    for (std::size_t i = 0; i + 6 <= text.size(); ++i)
        if (iequals(std::string_view(text).substr(i, 6), "digest"))
            return true;
    return false;
}

std::string value_of(const param_table& params, const char* name)
{
    // A missing parameter and an empty one look alike in the result; where the difference matters,
    // the table is asked directly.
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// A value inside double quotes, with quotes and backslashes escaped.
std::string quoted(const std::string& value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The qop answered: "auth" when offered, empty when the challenge offered none; false
// when only other qop values (auth-int) are offered.
bool choose_qop(const param_table& params, std::string& qop)
{
    const auto it = params.find("qop");
    if (it == params.end()) {
        qop.clear();
        return true;
    }
    const std::string& list = it->second;
    std::size_t begin = 0;
    // For "auth-int, auth" the first item ends at the comma and does not match; the second loses
    // its leading space and does. An empty list is examined as one empty item and then refused,
    // since `begin` moves past the size.
    while (begin <= list.size()) {
        std::size_t end = list.find(',', begin);
        if (end == std::string::npos)
            end = list.size();
        std::size_t a = begin;
        std::size_t b = end;
        while (a < b && (list[a] == ' ' || list[a] == '\t'))
            ++a;
        while (b > a && (list[b - 1] == ' ' || list[b - 1] == '\t'))
            --b;
        if (iequals(std::string_view(list).substr(a, b - a), "auth")) {
            qop = "auth";
            return true;
        }
        begin = end + 1;
    }
    return false;
}

// Strength of an algorithm this client answers: 2 SHA-256, 1 MD5 (absent means MD5),
// 0 refused.
int algorithm_rank(const param_table& params, bool* session)
{
    const std::string algorithm = value_of(params, "algorithm");
    *session = false;
    if (algorithm.empty() || iequals(algorithm, "MD5"))
        return 1;
    if (iequals(algorithm, "MD5-sess")) {
        *session = true;
        return 1;
    }
    if (iequals(algorithm, "SHA-256"))
        return 2;
    if (iequals(algorithm, "SHA-256-sess")) {
        *session = true;
        return 2;
    }
    // An unknown algorithm ranks below every answerable one, so choose never picks it.
    return 0;
}

} // namespace

void authorization_state::clear()
{
    m_kind = scheme::none;
    // The server's values are wiped, not just emptied.
    cleanse(m_realm);
    cleanse(m_nonce);
    cleanse(m_opaque);
    m_algorithm.clear();
    m_qop.clear();
    m_hasOpaque = m_sha256 = m_session = m_userhash = m_stale = false;
    m_nc = 1;
}

bool authorization_state::take_digest(const param_table& params)
{
    bool session = false;
    const int rank = algorithm_rank(params, &session);
    std::string qop;
    // Both checks come before the first member is written, so a refused challenge changes nothing.
    if (rank == 0 || !choose_qop(params, qop))
        return false;
    m_kind = scheme::digest;
    m_realm = value_of(params, "realm");
    m_nonce = value_of(params, "nonce");
    // Presence is kept apart from the value because an opaque that was sent empty still has to be
    // returned.
    m_hasOpaque = params.count("opaque") != 0;
    m_opaque = value_of(params, "opaque");
    m_algorithm = value_of(params, "algorithm");
    m_qop = qop;
    m_sha256 = rank == 2;
    m_session = session;
    m_userhash = iequals(value_of(params, "userhash"), "true");
    m_stale = iequals(value_of(params, "stale"), "true");
    // The count belongs to the nonce, so a new challenge starts again at 1.
    m_nc = 1;
    return true;
}

bool authorization_state::choose(const std::vector<std::string>& fields)
{
    clear();
    std::vector<challenge> challenges;
    bool digest_offered = false;
    bool parse_failed = false;
    bool unreadable = false; // a field that names no scheme it could be read for
    bool any_text = false;
    for (const std::string& field : fields) {
        if (field.find_first_not_of(" \t") == std::string::npos)
            continue;
        any_text = true;
        // Parsing may add challenges before it fails. Comparing the count shows whether this field
        // yielded any; if not, it is unreadable.
        const std::size_t before = challenges.size();
        if (!parse_challenges(field, challenges)) {
            parse_failed = true;
            // A Digest offer too broken to parse still counts as one, which keeps the choice below
            // from dropping to Basic.
            if (contains_digest(field))
                digest_offered = true;
            if (challenges.size() == before)
                unreadable = true;
        }
    }
    const challenge* best = nullptr;
    int best_rank = 0;
    bool basic_offered = false;
    for (const challenge& c : challenges) {
        if (iequals(c.scheme, "Basic")) {
            basic_offered = true;
            continue;
        }
        if (!iequals(c.scheme, "Digest"))
            continue;
        digest_offered = true;
        bool session = false;
        const int rank = c.valid ? algorithm_rank(c.params, &session) : 0;
        std::string qop;
        // Strictly greater, so the first of two equal offers wins. MD5 followed by SHA-256 selects
        // SHA-256, whichever order they come in.
        if (rank > best_rank && choose_qop(c.params, qop)) {
            // Points into `challenges`, which must not grow from here on.
            best = &c;
            best_rank = rank;
        }
    }
    if (best && take_digest(best->params))
        return true;
    // Once Digest was offered, Basic is not used as a fallback, as it would send the password
    // merely base64-encoded.
    if (digest_offered) {
        illegal_param(parse_failed ? 402 : 386);
        return false;
    }
    // Basic is also the choice when the fields hold no text at all. With text present it must have
    // been offered, and no field may have been unreadable.
    if (!any_text || (basic_offered && !unreadable)) {
        m_kind = scheme::basic;
        return true;
    }
    return false;
}

bool authorization_state::build(const std::string& user, const std::string& pwd, const std::string& method,
                                const std::string& uri, std::string& out, const cnonce_source& cnonce)
{
    if (m_kind == scheme::basic) {
        std::string pair = user + ":" + pwd;
        out = "Basic " + base64(pair.data(), static_cast<unsigned>(pair.size()), false);
        cleanse(pair);
        return true;
    }
    if (m_kind != scheme::digest)
        return false;
    // A supplied source replaces the random value, which makes the output repeatable. An empty
    // nonce ends the call before the count is used up.
    const std::string client_nonce = cnonce ? cnonce() : random_uuid();
    if (client_nonce.empty())
        return false;
    char nc[20];
    // Eight lowercase hex digits: 1 gives 00000001 and 26 gives 0000001a. The mask holds it to
    // eight digits where long has 64 bits.
    std::snprintf(nc, sizeof nc, "%08lx", m_nc & 0xffffffffUL);
    ++m_nc;
    auto H = [this](const std::string& s) { return m_sha256 ? sha256(s) : md5(s); };
    // Only the name that is sent gets hashed; the A1 hash below still takes the plain user name.
    const std::string sent_user = m_userhash ? H(user + ":" + m_realm) : user;
    std::string a1 = user + ":" + m_realm + ":" + pwd;
    std::string ha1 = H(a1);
    // Strings holding the password, or a hash that stands in for it, are wiped as soon as the next
    // hash exists.
    cleanse(a1);
    if (m_session) {
        // The -sess variants hash the first result again with both nonces, tying it to this pair.
        std::string inner = ha1 + ":" + m_nonce + ":" + client_nonce;
        cleanse(ha1);
        ha1 = H(inner);
        cleanse(inner);
    }
    const std::string ha2 = H(method + ":" + uri);
    std::string kd = ha1 + ":" + m_nonce + ":" + nc + ":" + client_nonce + ":" + m_qop + ":" + ha2;
    cleanse(ha1);
    const std::string response = H(kd);
    cleanse(kd);

    out = "Digest username=" + quoted(sent_user);
    if (m_userhash)
        out += ",userhash=\"true\"";
    out += ",realm=" + quoted(m_realm) + ",nonce=" + quoted(m_nonce) + ",uri=" + quoted(uri) + ",qop=" + quoted(m_qop) +
           ",cnonce=" + quoted(client_nonce) + ",nc=" + nc;
    // Echoed exactly as the server spelled it and without quotes; left out when the challenge
    // named none.
    if (!m_algorithm.empty())
        out += ",algorithm=" + m_algorithm;
    out += ",response=" + quoted(response);
    if (m_hasOpaque)
        out += ",opaque=" + quoted(m_opaque);
    // A user name with a line break or NUL would end the header early: refused.
    if (out.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        // The check covers the finished header, so line breaks in the server's realm or nonce are
        // caught as well. The explicit length of 3 keeps the NUL in the searched set.
        out.clear();
        return false;
    }
    return true;
}

bool build_authorization(const std::string& user, const std::string& pwd, const std::string& challenge,
                         const std::string& method, const std::string& uri, std::string& out)
{
    // The empty source makes build take a random client nonce.
    return build_authorization(user, pwd, std::vector<std::string>{challenge}, method, uri, out, cnonce_source());
}

bool build_authorization(const std::string& user, const std::string& pwd, const std::vector<std::string>& fields,
                         const std::string& method, const std::string& uri, std::string& out,
                         const cnonce_source& cnonce)
{
    // A fresh state each time means the nonce count sent is 00000001. A caller that reuses a nonce
    // must keep its own authorization_state so that the count goes up.
    authorization_state state;
    return state.choose(fields) && state.build(user, pwd, method, uri, out, cnonce);
}

} // namespace parse_details
