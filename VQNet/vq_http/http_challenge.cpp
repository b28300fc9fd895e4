/*
 * Reads WWW-Authenticate values and plain parameter lists in one forward pass, without
 * backtracking beyond a single name. Both parsers share one cursor, `pos`, with the item reader,
 * which stores a name and value in the caller's table and reports how the item ended. That result
 * drives their loops: read on, finish, fail or begin the next challenge. Items stored before a
 * syntax error stay in the table, so a caller has to check the result before using them.
 */
#include "vq_http/http_challenge.h"

#include <cstring>

namespace parse_details {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Bytes above 0x7e fail whether char is signed (they are negative) or unsigned.
bool is_printable(char c) { return c >= 0x20 && c <= 0x7e; }

// The separators of HTTP/1.1 other than space and tab.
bool is_separator(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr; }

bool is_token_char(char c) { return is_printable(c) && !is_space(c) && !is_separator(c); }

void skip_spaces(std::string_view text, std::size_t& pos)
{
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
}

// After `more`, `pos` is just past the comma; after `done`, at the end of the text; after
// `next_scheme`, on the first character of the scheme name.
enum class item_end { more, done, next_scheme, error };

// Reads one item at `pos` (spaces before it skipped) into `table`. With `scheme_may_follow`
// a name followed by spaces and another name is the scheme of the next challenge:
// `pos` is left on it.
item_end read_item(std::string_view text, std::size_t& pos, param_table& table, bool scheme_may_follow)
{
    skip_spaces(text, pos);
    const std::size_t name_begin = pos;
    while (pos < text.size() && !is_space(text[pos]) && text[pos] != '=') {
        if (!is_token_char(text[pos]))
            return item_end::error;
        ++pos;
    }
    // Also fails a list ending in a comma and spaces: "a=1, " yields `more` for the first item,
    // then finds no name here.
    if (pos >= text.size() || pos == name_begin)
        return item_end::error;
    std::string name(text.substr(name_begin, pos - name_begin));
    skip_spaces(text, pos);
    if (pos >= text.size())
        return item_end::error;
    // In `Digest realm="x", Basic realm="y"` the second item reads "Basic" and meets "r" instead
    // of "=", so `pos` goes back to the "B" for the caller to read as a scheme.
    if (text[pos] != '=') {
        if (scheme_may_follow && is_token_char(text[pos])) {
            pos = name_begin;
            return item_end::next_scheme;
        }
        return item_end::error;
    }
    ++pos;
    skip_spaces(text, pos);
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
        ++pos;
        bool closed = false;
        while (pos < text.size()) {
            char c = text[pos++];
            if (c == '"') {
                closed = true;
                break;
            }
            // The character after a backslash is taken literally, so an escaped quote does not
            // close the value. A backslash at the very end leaves the value unclosed, which fails.
            if (c == '\\') {
                if (pos >= text.size())
                    break;
                c = text[pos++];
            }
            if (!is_printable(c) && c != '\t')
                return item_end::error;
            value.push_back(c);
        }
        if (!closed)
            return item_end::error;
    } else {
        // An unquoted value runs to the next comma and may hold spaces: a=b c gives "b c". It may
        // also be empty.
        while (pos < text.size() && text[pos] != ',') {
            const char c = text[pos];
            if (!is_space(c) && !is_token_char(c))
                return item_end::error;
            value.push_back(c);
            ++pos;
        }
    }
    table.emplace(std::move(name), std::move(value));
    skip_spaces(text, pos);
    if (pos >= text.size())
        return item_end::done;
    // Reached only after a quoted value, since the unquoted loop fails on a semicolon. Moving
    // `pos` to the end makes the callers ignore the rest.
    if (text[pos] == ';') {
        pos = text.size();
        return item_end::done;
    }
    if (text[pos] != ',')
        return item_end::error;
    ++pos;
    return pos >= text.size() ? item_end::done : item_end::more;
}

} // namespace

bool iequals(std::string_view a, std::string_view b)
{
    // The loop below indexes both texts by the length of `a`, so it relies on this check.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool parse_params(std::string_view text, param_table& table)
{
    if (text.empty())
        return true;
    std::size_t pos = 0;
    for (;;) {
        switch (read_item(text, pos, table, false)) {
        case item_end::more: continue;
        case item_end::done: return true;
        // Only `error` gets here, because `next_scheme` is never returned when no scheme may
        // follow.
        default: return false;
        }
    }
}

bool parse_challenges(std::string_view value, std::vector<challenge>& out)
{
    std::size_t pos = 0;
    for (;;) {
        // Skips empty list elements, and the comma left in place after a scheme without
        // parameters.
        while (pos < value.size() && (is_space(value[pos]) || value[pos] == ','))
            ++pos;
        if (pos >= value.size())
            return true;
        const std::size_t scheme_begin = pos;
        while (pos < value.size() && is_token_char(value[pos]))
            ++pos;
        if (pos == scheme_begin)
            return false;
        challenge current;
        current.scheme = std::string(value.substr(scheme_begin, pos - scheme_begin));
        if (pos >= value.size() || value[pos] == ',') {
            out.push_back(std::move(current));
            continue;
        }
        if (!is_space(value[pos])) {
            current.valid = false;
            out.push_back(std::move(current));
            return false;
        }
        skip_spaces(value, pos);
        if (pos >= value.size()) {
            out.push_back(std::move(current));
            return true;
        }
        // The first item belongs to the scheme just read, so it must be a name with "="; only
        // later items may turn out to be a new scheme.
        bool first = true;
        for (;;) {
            const item_end end = read_item(value, pos, current.params, !first);
            first = false;
            if (end == item_end::more)
                continue;
            if (end == item_end::error) {
                current.valid = false;
                out.push_back(std::move(current));
                return false;
            }
            out.push_back(std::move(current));
            if (end == item_end::done)
                return true;
            break; // next_scheme: `pos` is on it
        }
    }
}

} // namespace parse_details
