/*
 * Covers the two halves of a stream-key answer: the completion stores the body under the mutex and
 * wakes the waiters, and the reader takes one key pair out of such a text. The reader touches no
 * shared state, so it needs no lock.
 */
#include "vq_http/stream_key_reply.h"

#include <optional>

#include <json/value.h>

#include "vq_common/vq_net_log.h"
#include "vq_http/http_digest_hash.h"

namespace vqnet {

void complete_stream_key_fetch(stream_key_reply& fetcher, const boost::system::error_code& result,
                               const boost::beast::http::response<boost::beast::http::string_body>& res)
{
    {
        std::lock_guard<std::mutex> lock(fetcher.mutex);
        if (!result && res.result_int() == 200 && !res.body().empty()) {
            // Wiped first, because the assignment may free the old buffer with the earlier key
            // still in it.
            parse_details::cleanse(fetcher.key_reply);
            fetcher.key_reply = res.body();
            fetcher.got_reply = true;
        } else {
            // An earlier key_reply stays in place, so its text counts only while got_reply is
            // true.
            fetcher.got_reply = false;
        }
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    fetcher.cv.notify_all();
}

bool read_stream_key_answer(const std::string& answer, std::string& key_id, std::string& key)
{
    std::string problem;
    const std::optional<Json::Value> parsed = parse_bounded_json(answer, kStreamKeyJsonBounds, &problem);
    if (!parsed) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "stream key answer refused: json %s\n", problem.c_str());
        return false;
    }
    if (!parsed->isObject())
        return false;
    const Json::Value& v = *parsed;
    // Access through the const reference yields null for a missing member and does not add it.
    const Json::Value& list = v["id_keys"];
    if (!list.isArray() || list.empty() || !list[0].isObject())
        return false;
    const Json::Value& id = list[0]["id"];
    const Json::Value& k = list[0]["key"];
    if (!id.isString() || !k.isString() || id.asString().empty() || k.asString().empty())
        return false;
    // Written only after every check, so a refusal leaves both outputs as they were.
    key_id = id.asString();
    key = k.asString();
    return true;
}

} // namespace vqnet
