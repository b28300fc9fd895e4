// The completion of a stream-key fetch: what the fetcher's waiter receives.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "vq_common/json_bounds.h"

namespace vqnet {

// A key reply lists a few keys; anything with many elements is no key reply.
constexpr json_bounds kStreamKeyJsonBounds{64 * 1024, 1024, 8};

// The fetcher's side: its mutex (never held across a wait), the key reply, whether a
// reply came, and the condition its caller waits on.
struct stream_key_reply {
    std::mutex mutex;
    std::string key_reply;
    bool got_reply = false;
    std::condition_variable cv;
};

// The fetch's result callback: a 200 with a body becomes the key reply; anything else
// clears the got-reply flag. Takes the fetcher's mutex (briefly held elsewhere, never
// across a wait), so no reply is lost; every waiter is woken.
void complete_stream_key_fetch(stream_key_reply& fetcher, const boost::system::error_code& result,
                               const boost::beast::http::response<boost::beast::http::string_body>& res);

// The key of a key reply: the first element's "id" and "key" of
// {"id_keys":[{"id":..,"key":..},...]}, both non-empty texts; nothing else of the answer
// is read. False (nothing written) for any other answer.
bool read_stream_key_answer(const std::string& answer, std::string& key_id, std::string& key);

} // namespace vqnet
