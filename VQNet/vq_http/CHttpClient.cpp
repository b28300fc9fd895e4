#include "vq_http/CHttpClient.h"

#include <cstring>

#include "vq_http/http_digest_hash.h"
#include "vq_http/http_result_json.h"

namespace vqnet {

CHttpClient::~CHttpClient()
{
    Stop();
    get_client.reset();
    post_client.reset();
}

bool CHttpClient::Stop()
{
    running = 0;
    bool stopped = true;
    if (get_client)
        stopped = get_client->stop("CHttpClient", false) && stopped;
    if (post_client)
        stopped = post_client->stop("CHttpClient", false) && stopped;
    return stopped;
}

std::function<void(const boost::system::error_code&, const boost::system::error_code&,
                   const boost::beast::http::response<boost::beast::http::string_body>&)>
CHttpClient::result_callback()
{
    return [this](const boost::system::error_code& result, const boost::system::error_code&,
                  const boost::beast::http::response<boost::beast::http::string_body>& res) { on_result(result, res); };
}

void CHttpClient::on_result(const boost::system::error_code& result,
                            const boost::beast::http::response<boost::beast::http::string_body>& res)
{
    if (running == 0 || !callback)
        return;
    std::string text = http_result_json(result, res);
    VQNetHttpClientResult record;
    std::memset(&record, 0, sizeof record);
    record.json = text.c_str();
    record.user = user;
    callback(&record);
    // The text may carry a cookie and a token.
    parse_details::cleanse(text);
}

} // namespace vqnet
