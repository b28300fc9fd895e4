#include "vq_http/stream_key_reply.h"

#include "vq_http/http_digest_hash.h"

namespace vqnet {

void complete_stream_key_fetch(stream_key_reply& fetcher, const boost::system::error_code& result,
                               const boost::beast::http::response<boost::beast::http::string_body>& res)
{
    {
        std::lock_guard<std::mutex> lock(fetcher.mutex);
        if (!result && res.result_int() == 200 && !res.body().empty()) {
            parse_details::cleanse(fetcher.key_reply);
            fetcher.key_reply = res.body();
            fetcher.got_reply = true;
        } else {
            fetcher.got_reply = false;
        }
    }
    fetcher.cv.notify_all();
}

} // namespace vqnet
