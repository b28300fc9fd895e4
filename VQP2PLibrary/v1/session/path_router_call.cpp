/*
 * Wraps one request to the rendezvous manager: the call goes out with its reply function and
 * owner, and the returned number serves to withdraw it or to match its reply. A reply's buffers
 * are copied inside the callback, so that its head can be checked later on another thread.
 */
#include "v1/session/path_router_call.h"

#include <fmt/format.h>
#include <json/json.h>

#include "v1/common/json_util.h"
#include "v1/iot/session_iot_mng.h"

namespace vq_p2p_v1 {

std::uint32_t call_router(const char* path, std::string body, const std::string& did,
                          const std::weak_ptr<client_base>& owner,
                          std::function<void(const sess_callback_info&)> on_reply)
{
    call_param p;
    p.act = "req";
    p.msg = path;
    p.body = std::move(body);
    p.did = did;
    p.callback = std::move(on_reply);
    p.owner = owner;
    return session_iot_mng::instance().call(std::move(p));
}

void cancel_router_call(const std::string& did, std::uint32_t& operate_id)
{
    if (operate_id != 0) {
        session_iot_mng::instance().cancel(did, operate_id);
        operate_id = 0;
    }
}

router_reply copy_router_reply(const sess_callback_info& info)
{
    router_reply r;
    r.seq = info.seq;
    // Without a head only the error and the sequence number are set; head and body stay empty, so
    // a reader tests error first.
    if (info.head_length == 0 || info.head == nullptr) {
        r.error = fmt::format("<iot_sess_callback>, json_head_is_0, error_code:{}", info.error ? info.error : "");
        return r;
    }
    r.head.assign(info.head, info.head_length);
    if (info.body)
        r.body.assign(info.body, info.body_length);
    return r;
}

std::string check_router_reply_head(const std::string& head_text, std::size_t body_size, std::uint32_t seq,
                                    std::uint32_t operate_id)
{
    Json::Value head;
    if (!parse_json(head_text, head) || !head.isObject())
        return "<iot_sess_callback>, parse_json_head_error";
    const std::string ret = json_string(head, "ret").value_or(std::string());
    if (ret != "ok")
        return fmt::format("<iot_sess_callback>, get_iot_list_cb_ret_error:{}", ret);
    // A call withdrawn by cancel_router_call has its number set to 0, so a late reply with seq 7,
    // checked against that 0, fails here.
    if (seq != operate_id || body_size == 0)
        return fmt::format("<iot_sess_callback>, seq_is_not_equal:{}-{}, json_body_len:{}", seq, operate_id,
                           body_size);
    return std::string();
}

} // namespace vq_p2p_v1
