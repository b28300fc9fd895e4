/*
 * Asks a device's HTTP API for a screenshot and stores it in a file. capture_http builds the JSON
 * request, DevCapture runs it on a client made for that one call, and write_capture_reply turns
 * the body into the file. The session values come from the connection's login, so cookie, token
 * and address must be filled in beforehand. The calling thread waits for the answer and therefore
 * must not be the io thread.
 */
#include "vq_picture/dev_capture.h"

#include <boost/beast/http/string_body.hpp>
#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "vq_conn/DevConnection.h"
#include "vq_picture/capture_reply.h"
#include "vq_http/http_client.h"

namespace vqnet {

namespace {

const char kCaptureTarget[] = "/API/screenshots/Get";
const char kClientName[] = "DevCapture";

} // namespace

bool bind_http_api_session(DevConnection* conn, api_client& client, vq::client_info& request)
{
    std::string cookie, token, address, tag, pin_id;
    int port = 0;
    bool own_p2p = false;
    bool use_ssl = false;
    {
        // The session is copied under the lock, so the client can be set up from the copies
        // without holding the connection's mutex.
        std::lock_guard<std::mutex> lock(conn->mutex);
        const dev_login_info& i = conn->login_info;
        cookie = i.cookie;
        token = i.csrf_token;
        address = i.real_ip_or_id;
        port = i.real_port;
        use_ssl = i.protocol == "https";
        own_p2p = i.own_p2p;
        pin_id = i.tls_pin_id();
        tag = conn->log_tag;
    }
    request.use_ssl = use_ssl;
    if (cookie.empty() || token.empty() || address.empty())
        return false;
    if (conn->io().running_in_this_thread())
        return false; // the request waits for the io thread
    vq::login_param login;
    login.ip = address;
    login.port = port;
    login.log_ip = tag;
    login.pin_id = std::move(pin_id);
    login.ext[0] = own_p2p ? 1 : 0;
    if (!client.set_login_param(std::move(login)))
        return false;
    client.cookie = std::move(cookie);
    client.token = std::move(token);
    return true;
}

void run_http_api_request(api_client& client, vq::client_info&& request, unsigned& status, std::string& reply)
{
    status = 0;
    // Copied before the request is moved away, since the stop below still needs the target.
    const std::string target = request.target;
    // The callback writes to the caller's status and reply by reference, so it must not run after
    // this function has returned. An error result leaves status at 0 and reply as it was.
    client.post(std::move(request),
                [&](const boost::system::error_code& result, const boost::system::error_code&,
                    const api_client::response_type& res) {
                    if (result)
                        return;
                    status = res.result_int();
                    reply = res.body();
                },
                false);
    client.stop(target.c_str(), false);
}

bool DevCapture::HttpAPIRequest(vq::client_info&& request, std::string& reply)
{
    auto client = std::make_shared<api_client>(kClientName);
    if (!bind_http_api_session(m_conn, *client, request))
        return false;
    unsigned status = 0;
    std::string body;
    run_http_api_request(*client, std::move(request), status, body);
    if (status != 200 || body.empty())
        return false;
    // The body stays in a local until the checks have passed, so the caller's reply changes only
    // on success.
    reply = std::move(body);
    return true;
}

int capture_http(DevConnection* conn, unsigned channel, const char* path)
{
    VQNetHttpDevInfo info;
    std::memset(&info, 0, sizeof info);
    if (!conn->GetHttpDevInfo(&info))
        return 0;
    Json::Value body(Json::objectValue);
    body["version"] = "1.0";
    body["data"]["channel"] = http_channel_name(channel, info.analog_channel_num);
    Json::StreamWriterBuilder writer;
    // Without indentation the text is a single line; channel 0 gives
    // {"data":{"channel":"CH1"},"version":"1.0"}.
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
