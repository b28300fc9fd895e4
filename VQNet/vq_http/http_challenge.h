// Reading the challenges of a WWW-Authenticate value: each scheme with its parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace parse_details {

// Parameter name -> value (names compared exactly); a name given twice keeps its first value.
using param_table = std::map<std::string, std::string>;

// One challenge: the scheme as sent and its parameters.
struct challenge {
    std::string scheme;
    param_table params;
    bool valid = true; // false: its parameter list did not parse
};

// Parses a parameter list ("name=value" or name="quoted value", separated by commas)
// into `table`. An empty text gives no items; an item without "=", a character outside
// printable ASCII or a separator in a name or a token value, a comma followed only by
// spaces, or an unterminated quoted value fails; a semicolon after a value ends the list.
bool parse_params(std::string_view text, param_table& table);

// Splits one WWW-Authenticate value into its challenges (a scheme name starts each,
// compared later without regard to case) and appends them to `out`. False when the value
// holds a syntax error: the challenge being read is then appended marked invalid, and
// nothing after the error is read.
bool parse_challenges(std::string_view value, std::vector<challenge>& out);

// True when `a` and `b` are equal without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);

} // namespace parse_details
