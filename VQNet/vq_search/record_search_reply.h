// The HTTP-API record search without its transport: the request bodies of the month and
// day searches and the reading of their replies into result records and callbacks.
#pragma once

#include <array>
#include <string>

#include "VQNetSearch.h"
#include "vq_common/json_bounds.h"

namespace vqnet {

// A month or day answer: about a dozen elements per record, tens of thousands of records
// at the most; the bytes are the HTTP client's body limit.
constexpr json_bounds kRecordSearchJsonBounds{8 * 1024 * 1024, 256 * 1024, 16};

// Fills `out` from a reply's "MM/DD/YYYY" and "hh:mm:ss" texts; a part that does not
// read leaves its field 0. False (nothing changed) when a text is missing.
bool parse_date_time(const char* date, const char* time, DateTime& out);

// The month body, or false when a selected channel has no name or the stream type is
// neither 0 nor 1. `names` is the connection's channel-name table.
bool month_search_body(const VQNetQueryRecordFileByMonthParam& request,
                       const std::array<std::string, 256>& names, std::string& body);
// The day body for the named channel, or false for a stream type other than 0 and 1.
bool day_search_body(const VQNetQueryRecordFileByDayParam& request, const std::string& channel_name,
                     std::string& body);

// What one reply gives the caller: `answered` is false when no reply came (or it had no
// body). Exactly one terminal report per call: the records and their end, the list, the
// refusal, or the failure report (none when the request has no callback for it).
void month_search_reply(const VQNetQueryRecordFileByMonthParam& request, bool answered, unsigned status,
                        const std::string& body);
void day_search_reply(const VQNetQueryRecordFileByDayParam& request, bool answered, unsigned status,
                      const std::string& body);
void month_search_failed(const VQNetQueryRecordFileByMonthParam& request);
void day_search_failed(const VQNetQueryRecordFileByDayParam& request);

} // namespace vqnet
