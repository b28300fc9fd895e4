// The handle behind the exported generic HTTP request: one GET or POST on its own HTTP
// client, whose result it turns into JSON text for the caller's C callback.
#pragma once

#include <atomic>
#include <memory>

#include "vq_http/http_client.h"
#include "vq_http/http_client_record.h"

namespace vqnet {

// The request's `method` that sends the body as a POST; every other value is a GET.
constexpr int kHttpMethodPost = 1;

class CHttpClient {
public:
    CHttpClient() = default;
    // Stops the handle as Stop does and releases both clients.
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // Starts the request of `info` (URL, method, body, credentials, header values,
    // time-outs); false for a URL that does not parse or when the io thread does not run.
    bool Start(const _VQNetHttpClientInfo_& info);

    // `running` 0, then both existing clients stopped with their callbacks kept; returns
    // once they have stopped on the io thread, so no conversion runs afterwards. False when
    // the io thread does not run (the release has ended the clients already).
    bool Stop();

    // The result callback of either client: the conversion to the caller's record.
    std::function<void(const boost::system::error_code&, const boost::system::error_code&,
                       const boost::beast::http::response<boost::beast::http::string_body>&)>
    result_callback();

    std::atomic<int> running{0};
    std::shared_ptr<vq::http_get_client> get_client;
    std::shared_ptr<vq::http_post_client> post_client;
    VQNetHttpClientCallback callback = nullptr;
    void* user = nullptr;

private:
    void on_result(const boost::system::error_code& result,
                   const boost::beast::http::response<boost::beast::http::string_body>& res);
};

} // namespace vqnet
