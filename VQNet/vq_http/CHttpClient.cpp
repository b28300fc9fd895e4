/*
 * Runs one HTTP GET or POST for a C caller and hands the outcome back as JSON. Start validates the
 * URL, fills in the request and server data, and launches one of two clients; both report through
 * result_callback to on_result. The atomic `running` gates delivery: Start sets it before
 * launching, and Stop clears it so that late results are dropped.
 */
#include "vq_http/CHttpClient.h"

#include <cstring>

#include "vq_http/http_digest_hash.h"
#include "vq_http/http_result_json.h"
#include "vq_http/http_url.h"

namespace vqnet {

CHttpClient::~CHttpClient()
{
    // The clients' callbacks hold a plain pointer to this object, so they must have stopped before
    // its members go away.
    Stop();
    get_client.reset();
    post_client.reset();
}

namespace {
constexpr int kDefaultTimeoutSeconds = 15;

std::string text_or_empty(const char* text)
{
    return text ? std::string(text) : std::string();
}
} // namespace

bool CHttpClient::Start(const _VQNetHttpClientInfo_& info)
{
    // Refused before any member changes, so a bad call leaves the handle as it was.
    if (info.url == nullptr || info.callback == nullptr)
        return false;
    const std::optional<vq::http_url> url = vq::split_http_url(info.url);
    if (!url)
        return false;
    callback = info.callback;
    user = info.user;
    const bool with_body = info.method == kHttpMethodPost;

    vq::client_info request;
    request.target = url->target;
    if (with_body)
        request.body = text_or_empty(info.body);
    request.use_ssl = url->use_ssl;
    // Zero selects 15 seconds here, so the client's own default for 0 is not used.
    request.connect_timeout = info.connect_timeout != 0 ? info.connect_timeout : kDefaultTimeoutSeconds;
    request.request_timeout = info.request_timeout != 0 ? info.request_timeout : kDefaultTimeoutSeconds;

    vq::login_param server;
    server.ip = url->host;
    server.port = static_cast<int>(url->port);
    server.host_header = url->host_header;
    // Cookie and token count only as a pair and then win over user name and password. With just
    // one of them given, the credentials are used instead.
    const bool by_cookie = info.cookie != nullptr && info.token != nullptr;
    if (!by_cookie && info.user_name != nullptr && info.password != nullptr) {
        server.user = info.user_name;
        server.pwd = info.password;
    }
    auto setup = [&](auto& client) {
        if (by_cookie) {
            client->cookie = info.cookie;
            client->token = info.token;
        }
        client->burn_token = text_or_empty(info.burn_token);
        client->order_device_id = info.order_device_id;
        return client->set_login_param(std::move(server));
    };
    // Raised before the launch, because a result that arrives while it is 0 is discarded.
    running = 1;
    bool started = false;
    if (with_body) {
        post_client = std::make_shared<vq::http_post_client>("CHttpClient");
        started = setup(post_client);
        if (started)
            post_client->async_post(std::move(request), result_callback());
    } else {
        get_client = std::make_shared<vq::http_get_client>("CHttpClient");
        started = setup(get_client);
        if (started)
            get_client->async_get(std::move(request), result_callback());
    }
    parse_details::cleanse(server.pwd);
    if (!started)
        running = 0;
    return started;
}

bool CHttpClient::Stop()
{
    running = 0;
    bool stopped = true;
    // The stop call stands to the left of && so that it runs even when `stopped` is already false;
    // both clients get stopped.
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
    // The record only borrows the text, which is wiped after the callback returns. A caller that
    // needs the JSON later must copy it inside the callback.
    record.json = text.c_str();
    record.user = user;
    callback(&record);
    // The text may carry a cookie and a token.
    parse_details::cleanse(text);
}

} // namespace vqnet
