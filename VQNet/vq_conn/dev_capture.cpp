/*
 * Fetches one channel's picture through the device's HTTP API and passes the reply body to
 * write_capture_reply. capture_http names the channel, builds the JSON body and calls
 * DevCapture::HttpAPIRequest, which copies the session values out of the shared connection and
 * posts on a client made for that call alone. The caller's thread waits for the answer, so it must
 * not be the io thread.
 */
#include "vq_conn/dev_capture.h"

#include <boost/beast/http/string_body.hpp>
#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "vq_common/DevConnection.h"
#include "vq_conn/capture_reply.h"
#include "vq_http/http_client.h"

namespace vqnet {

namespace {

using post_client = vq::http_client<boost::beast::http::string_body, boost::beast::http::string_body>;

const char kCaptureTarget[] = "/API/screenshots/Get";
const char kClientName[] = "DevCapture";
constexpr int kOwnP2PLoginType = 24;

} // namespace

bool DevCapture::HttpAPIRequest(vq::client_info&& request, std::string& reply)
{
    std::string cookie, token, address, tag;
    int port = 0;
    bool own_p2p = false;
    {
        // The values are copied so that the connection's mutex is free again before the wait on
        // the network begins.
        std::lock_guard<std::mutex> lock(m_conn->mutex);
        const dev_login_info& i = m_conn->login_info;
        cookie = i.cookie;
        token = i.csrf_token;
        address = i.real_ip_or_id;
        port = i.real_port;
        request.use_ssl = i.protocol == "https";
        own_p2p = i.own_p2p;
        tag = m_conn->log_tag;
    }
    if (cookie.empty() || token.empty() || address.empty())
        return false;
    // Waiting here on the io thread would block the very thread that has to carry the request, so
    // the wait could not end.
    if (m_conn->io().running_in_this_thread())
        return false; // the request waits for the io thread
    auto client = std::make_shared<post_client>(kClientName);
    vq::login_param login;
    login.ip = address;
    login.port = port;
    login.log_ip = tag;
    login.ext[0] = own_p2p ? 1 : 0;
    if (!client->set_login_param(std::move(login)))
        return false;
    client->cookie = std::move(cookie);
    client->token = std::move(token);
    // The request is moved into post below, while stop still needs its target afterwards.
    const std::string target = request.target;
    bool success = false;
    // The handler writes `reply` and `success` by reference, so it must not run after this
    // function has returned. A transport error, another status or an empty body leaves `reply` as
    // it was.
    client->post(std::move(request),
                 [&](const boost::system::error_code& result, const boost::system::error_code&,
                     const post_client::response_type& res) {
                     if (!result && res.result_int() == 200 && !res.body().empty()) {
                         reply = res.body();
                         success = true;
                     }
                 },
                 false);
    client->stop(target.c_str(), false);
    return success;
}

int capture_http(DevConnection* conn, unsigned channel, const char* path)
{
    VQNetHttpDevInfo info;
    // Zeroed first, so a field that GetHttpDevInfo does not fill reads as 0.
    std::memset(&info, 0, sizeof info);
    if (!conn->GetHttpDevInfo(&info))
        return 0;
    Json::Value body(Json::objectValue);
    body["version"] = "1.0";
    body["data"]["channel"] = http_channel_name(channel, info.analog_channel_num);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    vq::client_info request;
    request.target = kCaptureTarget;
    request.body = Json::writeString(writer, body);
    std::snprintf(request.dbg_msg, sizeof request.dbg_msg, "%s", kClientName);
    std::string reply;
    DevCapture capture(conn);
    if (!capture.HttpAPIRequest(std::move(request), reply))
        return 0;
    // An empty reply wrote nothing: it is no success.
    return write_capture_reply(reply, path);
}

} // namespace vqnet
