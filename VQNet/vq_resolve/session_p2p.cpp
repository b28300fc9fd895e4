/*
 * Works out under which host, port and protocol a device can be reached, starting from the login
 * JSON. The constructor parses it, start() picks a route by p2p type (address, directory, DDNS or
 * local agent), and the routes meet in handle_ip_callback(). From there start_cgi() looks up the
 * pins and probes the protocol when m_media is undecided, and handle_cgi_callback() passes the
 * result to on_success() or first restarts the agent with what was learned. m_stopped silences
 * late callbacks, and m_pinned, m_recorded and m_ownNames carry what is known about the device
 * from step to step.
 */
#include "vq_resolve/session_p2p.h"

#include <algorithm>

#include <json/writer.h>

#include "vq_common/cert_pins.h"
#include "vq_common/customer_codes.h"
#include "vq_common/global_config.h"
#include "vq_common/pin_names.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_log.h"
#include "vq_resolve/check_cgi.h"
#include "vq_resolve/check_ddns.h"
#include "vq_resolve/check_id.h"
#include "vq_resolve/directory_hosts.h"
#include "vq_common/peer_json.h"
#include "vq_resolve/probe_answers.h"
#include "vq_resolve/session_simple_http.h"

namespace vqnet {

namespace {

// The customer edition codes of the three edition-specific strategies: directory over
// TCP (like "maridel"), local agent, directory over HTTP (like "dresk ur").
const char* const kCustomerCodeA = customer::kServiceDirectoryTcp;
const char* const kCustomerCodeB = customer::kServiceAgent;
const char* const kCustomerCodeC = customer::kServiceDirectoryHttp;

const char kAgentHost[] = "127.0.0.1";
const char kFailParse[] = "{\"error_code\":\"parse json failed\"}";
const char kFailMaridel[] = "{\"error_code\":\"maridel ddns error\"}";
const char kFailParameter[] = "{\"error_code\":\"parameter error\"}";
const char kFailServer[] = "{\"error_code\":\"ddns_id_server_addr empty\"}";
const char kFailIp[] = "handle_ip_callback fail";
const char kFailCgi[] = "handle_cgi_callback failed";
const char kFailTlsOnly[] = "https only, plain http refused";
const char kFailPinFile[] = "pin file unreadable";

bool is_maridel(const std::string& type)
{
    return type == "maridel" || type == kCustomerCodeA;
}

bool is_http_directory(const std::string& type)
{
    return type == "id" || type == "dresk ur" || type == kCustomerCodeC;
}

// Types found through the local agent. "plovu" passes this test and is turned into "xj" only
// afterwards.
bool is_agent_type(const std::string& type)
{
    static const char* const kAgentTypes[] = {"falq", "mavik", kCustomerCodeB, "xj", "vqxj", "plovu", "morvai v2", "vq"};
    return std::any_of(std::begin(kAgentTypes), std::end(kAgentTypes), [&](const char* t) { return type == t; });
}

bool is_known_protocol(const std::string& protocol)
{
    return protocol == "auto" || protocol == "http" || protocol == "https" || protocol == "media" ||
           protocol == "65000";
}

std::string write_json(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

} // namespace

// Parsing happens here, so a faulty login is handed to on_fail() before the constructor returns.
// weak_from_this() is still empty at this point, so hooks and sessions have to wait for start().
session_p2p::session_p2p(std::weak_ptr<resolution_owner>&& owner, const std::string& login_json, vq::io_context& io,
                         DevConnection* conn, const char* log_tag)
    : agent_port(static_cast<unsigned>(global_config::instance().p2p_agent_port)), m_owner(std::move(owner)),
      m_loginJson(login_json), m_io(io), m_conn(conn), m_logTag(log_tag ? log_tag : "")
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: create session_p2p\n",
                         static_cast<void*>(this));
    parse_login_param();
}

// The release hook is removed by stop(), never here (see session_simple).
session_p2p::~session_p2p()
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: destroy session_p2p\n",
                         static_cast<void*>(this));
}

// Reads the login into members, gives missing fields defaults, then checks and normalises them.
// m_paramsValid turns true only at the end, and start() and follow_redirect() do nothing without
// it. No request is sent from here.
bool session_p2p::parse_login_param()
{
    m_paramsValid = false;
    const std::optional<Json::Value> json = parse_json_object(m_loginJson);
    if (!json) {
        on_fail(kFailParse);
        return false;
    }
    const Json::Value& p = *json;
    m_address = json_string(p, "ip or id").value_or(std::string());
    const std::optional<std::uint32_t> port = json_unsigned(p, "port");
    m_port = port.value_or(0);
    m_p2pType = json_string(p, "p2p type").value_or(std::string());
    m_protocol = json_string(p, "protocol").value_or(std::string());
    // Written as the integer 0 or 1 by the library's own login, as a boolean by others.
    m_protocolKnown = json_flag(p, "has_real_protocol").value_or(false);
    m_oemType = json_unsigned(p, "oem type int").value_or(0);
    m_loginType = json_unsigned(p, "login type int").value_or(0);
    m_serverAddress = json_string(p, "ddns id server addr").value_or(std::string());
    m_p2pAlone = json_unsigned(p, "p2p alone").value_or(0) != 0;
    m_logMsg = json_string(p, "log_msg").value_or(std::string());
    m_remoteTerminalInfo = json_string(p, "remote_terminal_info").value_or(std::string());
    m_registerUid = json_string(p, "register_uid").value_or(std::string());
    m_apiVersionCheck = json_flag(p, "enable_http_api_version_check").value_or(false);
    m_newCgiCheck = json_flag(p, "enable_new_cgi_check").value_or(false);
    m_logDev = json_string(p, "log_dev").value_or(std::string());
    if (m_logMsg.empty())
        m_logMsg = "empty";
    if (m_logDev.empty())
        m_logDev = "empty";

    if (is_maridel(m_p2pType)) {
        // This type must name a server on the accepted list; an empty or unlisted one ends the
        // login before a query is built.
        const std::vector<std::string> hosts = maridel_hosts();
        if (m_serverAddress.empty() || std::find(hosts.begin(), hosts.end(), m_serverAddress) == hosts.end()) {
            on_fail(kFailMaridel);
            return false;
        }
    }
    const bool knownType = m_p2pType == "ip" || m_p2pType == "ddns" || is_maridel(m_p2pType) ||
                           is_http_directory(m_p2pType) || is_agent_type(m_p2pType);
    if (m_address.empty() || m_port > 65535 || !knownType) {
        on_fail(kFailParameter);
        return false;
    }
    // Renamed after the type check, so the agent is sent "xj" and later code meets one spelling.
    if (m_p2pType == "plovu")
        m_p2pType = "xj";
    // A directory supplies the device's port itself, so one named in the login is dropped.
    if (is_maridel(m_p2pType) || is_http_directory(m_p2pType)) {
        if (m_serverAddress.empty()) {
            on_fail(kFailServer);
            return false;
        }
        m_port = 0;
    }
    if (!is_known_protocol(m_protocol))
        m_protocol = "auto";
    // Taken before probes, redirects or the agent can change m_protocol, so that the caller's
    // HTTPS choice holds for the whole attempt.
    m_httpsChosen = m_protocol == "https";
    // With a protocol known to be real, m_media is decided here and start_cgi() skips its probe:
    // "https" with has_real_protocol 1 sets it to false. "auto" names no protocol, so the flag is
    // dropped for it.
    if (m_protocol == "auto")
        m_protocolKnown = false;
    else if (m_protocolKnown)
        m_media = m_protocol == "media";
    // For this type a port in the login counts only together with "65000"; otherwise the agent is
    // asked with web port 0.
    if (m_p2pType == "vq") {
        if (m_protocol != "65000")
            m_port = 0;
        m_controlMessage = true;
    }
    // A login that names a device id (a directory, DDNS or the agent finds it) knows the
    // device by that id, whatever address an answer gives; else by the address and port
    // it names, which a redirect to another port does not change.
    m_byDeviceId = m_p2pType != "ip";
    m_namedPinKey = tls_pin_key(m_address, m_port, pin_id());
    m_ownNames = {m_namedPinKey};
    m_paramsValid = true;
    return true;
}

// Clears m_stopped, so an attempt can be started again after stop(), which has also removed the
// release hook. The hook holds a weak reference and so does not keep the session alive.
void session_p2p::start()
{
    if (!m_paramsValid)
        return;
    m_stopped = false;
    if (m_hook == 0) {
        std::weak_ptr<session_p2p> self = weak_from_this();
        m_hook = m_io.add_stop_hook([self] {
            if (const std::shared_ptr<session_p2p> session = self.lock())
                session->stop();
        });
    }
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] start check protocol\n", m_logTag.c_str(),
                     0, static_cast<void*>(m_conn));
    // The order counts: "id" is tested before is_http_directory(), which accepts it too but stands
    // for the other request path. The last branch needs no test, because parse_login_param() has
    // refused unknown types and only the agent types remain.
    if (m_p2pType == "ip")
        start_ip();
    else if (is_maridel(m_p2pType))
        start_id(true, "DIRGETSVRINFO BMSP/0.3\r\nID:" + m_address + "\r\n\r\n\r\n", m_serverAddress);
    else if (m_p2pType == "id")
        start_id(false, "/queryinfo.php?DevID=" + m_address, m_serverAddress);
    else if (is_http_directory(m_p2pType))
        start_id(false, "/get_info?dev_id=" + m_address, m_serverAddress);
    else if (m_p2pType == "ddns")
        start_ddns("/", m_address);
    else
        start_p2p();
}

// m_stopped is set before the parts are ended, so a callback that one of them triggers returns at
// once. m_info is cleared as well; a receiver of on_success() that needs it later must have copied
// it.
void session_p2p::stop()
{
    m_stopped = true;
    if (m_hook != 0) {
        m_io.remove_stop_hook(m_hook);
        m_hook = 0;
    }
    stop_p2p();
    stop_id();
    stop_ddns();
    stop_cgi();
    if (m_resolver) {
        m_resolver->cancel();
        m_resolver.reset();
    }
    m_info = ip_info();
}

void session_p2p::update_protocol_and_port(std::string protocol, unsigned port)
{
    if (protocol.empty() && port == 0)
        return;
    if (gEnableP2PStatus)
        vqnet_log_printf("%s update_protocol_and_port: port:%d, protocol:%s\n", m_logDev.c_str(), static_cast<int>(port),
                         protocol.empty() ? "empty" : protocol.c_str());
    if (!protocol.empty())
        m_protocol = protocol;
    if (port != 0)
        m_port = port;
}

void session_p2p::start_ip()
{
    // The name the login gives is resolved first, so that a pin or record kept under any
    // spelling of the recorder's address (under "127.0.0.1" for a login as "localhost")
    // is found before anything is sent.
    if (is_ip_literal(m_address))
        return handle_ip_callback(m_address, m_port, 0, nullptr);
    m_resolver = std::make_shared<boost::asio::ip::tcp::resolver>(m_io.native());
    const std::weak_ptr<session_p2p> self = weak_from_this();
    // The handler shares the resolver, which therefore outlives a reset of m_resolver until the
    // handler is done. The weak session reference keeps a slow lookup from holding the session.
    const std::shared_ptr<boost::asio::ip::tcp::resolver> resolver = m_resolver;
    resolver->async_resolve(m_address, std::to_string(m_port),
                            [self, resolver](const boost::system::error_code& ec,
                                             const boost::asio::ip::tcp::resolver::results_type& results) {
                                if (const std::shared_ptr<session_p2p> session = self.lock())
                                    session->on_own_name_resolved(ec, results);
                            });
}

void session_p2p::on_own_name_resolved(const boost::system::error_code& ec,
                                       const boost::asio::ip::tcp::resolver::results_type& results)
{
    m_resolver.reset();
    if (m_stopped)
        return;
    // A failed lookup does not fail the attempt: the name goes on as given, just without extra pin
    // names. A name can resolve to one address several times, hence the duplicate test.
    if (!ec)
        for (const auto& entry : results) {
            const std::string name = pin_name(entry.endpoint().address().to_string(), m_port);
            if (std::find(m_ownNames.begin(), m_ownNames.end(), name) == m_ownNames.end())
                m_ownNames.push_back(name);
        }
    handle_ip_callback(m_address, m_port, 0, nullptr);
}

// Looks up pins and SRP-6 records under the login's own names plus the address now reached. It
// returns false after reporting the refusal itself, so the caller must simply return. Matches are
// OR-ed into m_pinned and m_recorded, so a later call, say for a redirect, does not lift them when
// it finds none.
bool session_p2p::look_up_guard(const std::string& reached)
{
    std::vector<std::string> names = m_ownNames;
    if (std::find(names.begin(), names.end(), reached) == names.end())
        names.push_back(reached);
    const bool guard = get_tls_trust_settings().srp_downgrade_guard;
    for (const std::string& name : names) {
        const pin_lookup pin = cert_pins::instance().find(name);
        // Records sit in the same store as pins, under the mark, a space and the name. With the
        // guard off, a default lookup takes the record's place.
        const pin_lookup record = guard ? cert_pins::instance().find(std::string(kPinSrpLoginMark) + ' ' + name)
                                        : pin_lookup();
        if (pin.unreadable() || record.unreadable()) {
            refuse_unreadable_pins(pin.unreadable() ? pin.problem : record.problem);
            return false;
        }
        if (!tls_only() && (pin.pinned() || record.pinned()))
            m_pinnedBy = (pin.pinned() ? "a pin under " : "an srp6 record under ") + name;
        m_pinned = m_pinned || pin.pinned();
        m_recorded = m_recorded || record.pinned();
    }
    return true;
}

// m_directoryUsed later makes start_cgi() take the media port from the directory's answer.
// check_id chooses TCP by comparing the port with tcp_directory_port, so that member must be set
// before its start().
void session_p2p::start_id(bool over_tcp, const std::string& request, const std::string& server)
{
    if (m_stopped)
        return;
    m_directoryUsed = true;
    m_checkId = std::make_shared<check_id>(this, m_io);
    m_checkId->tcp_directory_port = directory_tcp_port;
    m_checkId->remote_delay = probe_delay;
    m_checkId->step_timeout = step_timeout;
    m_checkId->start(server, over_tcp ? directory_tcp_port : directory_http_port, request.c_str());
}

// m_port goes along as the fallback for an answer that names no port; ddns_port is the one the
// name is asked on.
void session_p2p::start_ddns(const std::string& target, const std::string& host)
{
    if (m_stopped)
        return;
    m_checkDdns = std::make_shared<check_ddns>(this, m_io);
    m_checkDdns->step_timeout = step_timeout;
    m_checkDdns->start(host, ddns_port, target.c_str(), m_port);
}

void session_p2p::stop_id()
{
    // stop() must come before reset(): the check holds a raw pointer to this session, and its
    // pending handlers can keep it alive, so dropping the reference alone would let it call back
    // later.
    if (m_checkId) {
        m_checkId->stop();
        m_checkId.reset();
    }
}

void session_p2p::stop_ddns()
{
    if (m_checkDdns) {
        m_checkDdns->stop();
        m_checkDdns.reset();
    }
}

void session_p2p::stop_cgi()
{
    if (m_checkCgi) {
        m_checkCgi->stop();
        m_checkCgi.reset();
    }
}

// Takes the host and ports that an address login, a directory, the DDNS check or the agent came up
// with. Port 0 with media port 0 means nothing was found and fails the attempt. Only the agent
// route passes info, and its fields are copied during the call.
void session_p2p::handle_ip_callback(const std::string& host, unsigned port, unsigned media_port,
                                     const _P2P_INFO_* info)
{
    if (m_stopped)
        return;
    if (port == 0) {
        if (media_port == 0)
            return on_fail(kFailIp);
        m_media = true;
    } else if (info) {
        if (info->p2p_seq != m_p2pSeq)
            return on_fail(kFailIp);
        m_info.path_mode = info->path_mode;
        m_info.vid = info->vid;
        m_info.pid = info->pid;
        m_info.gid = info->gid;
        m_info.region_list = info->region_list;
        m_info.current_region = info->current_region;
        // The bits are tried in the order https, http, media, 65000, and the first one set wins,
        // so 0xA would mean https. This decides m_media too, so start_cgi() then probes nothing.
        if (m_p2pType == "vq" && info->protocol_bits != 0) {
            if (info->protocol_bits & 0x8) {
                m_protocol = "https";
                m_media = false;
            } else if (info->protocol_bits & 0x2) {
                m_protocol = "http";
                m_media = false;
            } else if (info->protocol_bits & 0x40) {
                m_protocol = "media";
                m_media = true;
            } else if (info->protocol_bits & 0x100) {
                m_protocol = "65000";
                m_media = true;
            }
        }
    }
    start_cgi(host, port, media_port);
}

void session_p2p::start_cgi(const std::string& host, unsigned port, unsigned media_port)
{
    if (m_stopped)
        return;
    // A recorder that holds a pin was seen over TLS, one that holds an SRP-6 record proved
    // itself with a secret: like a caller's HTTPS choice, neither is answered over plain
    // HTTP, whatever a probe or a redirect says (a 404 to the plain probe decides nothing).
    // It is known by its device id when the login names one, else by the address and port
    // the login names, the addresses that name resolves to, and those an answer or redirect
    // gave; once pinned, it stays so for the whole attempt. A pin file that cannot be read
    // pins every recorder to a key none shows: the login could only fail later, so it ends
    // here, with nothing sent.
    if (!look_up_guard(tls_pin_key(host, port, pin_id())))
        return;
    // A check left from an earlier round is stopped first, so that two probes do not report into
    // one attempt.
    if (boost::logic::indeterminate(m_media)) {
        stop_cgi();
        m_checkCgi = std::make_shared<check_cgi>(this, m_io);
        m_checkCgi->probe_delay = probe_delay;
        m_checkCgi->step_timeout = step_timeout;
        m_checkCgi->set_pin_id(pin_id()); // the device, not the agent's local port or an answer's address
        m_checkCgi->set_also_names(m_ownNames);
        m_checkCgi->set_tls_only(tls_only());
        m_checkCgi->start(m_controlMessage, m_directoryUsed, m_apiVersionCheck, host, port, media_port, m_oemType,
                          m_newCgiCheck);
        return;
    }
    // Media is already decided, so nothing is probed and from_check is false. If a directory gave
    // ports 80 and 8000, a media login goes to 8000; without a directory, port is used as it came.
    const unsigned p = (m_media && m_directoryUsed) ? media_port : port;
    handle_cgi_callback(host, p, false, m_media, m_protocol, false);
}

// Judges an outcome that comes from check_cgi or straight from start_cgi(). The TLS rule is
// applied before the failure tests, so an undecided result under it ends as a refusal; media ==
// true does not hold for an undecided value.
void session_p2p::handle_cgi_callback(const std::string& host, unsigned port, bool port_learned,
                                      boost::logic::tribool media, std::string protocol, bool from_check)
{
    if (m_stopped)
        return;
    // Plain HTTP, or no answer from a check that probed TLS alone (the binary roads are
    // no plain HTTP and stay open).
    if (tls_only() && !bool(media == true) && protocol != "https" && protocol != "65000")
        return refuse_plain_http(protocol == "http");
    if (port == 0 || boost::logic::indeterminate(media))
        return on_fail(kFailCgi);
    // A media result sets the protocol name itself; otherwise "auto" means that no scheme was
    // found.
    if (media)
        protocol = "media";
    else if (protocol == "auto")
        return on_fail(kFailCgi);
    m_media = media;
    m_protocol = protocol;

    // A probe that found the device's media CGI confirms it, also for the answer that
    // follows the agent's restart: the refuse-media switch relies on it.
    const char* message = "unsupport cgi";
    // A restarted agent answers through handle_ip_callback() again, but m_media is now decided, so
    // start_cgi() comes back here with from_check false. The second pass therefore goes on to
    // on_success() instead of restarting once more.
    if (from_check && media) {
        message = "support cgi";
        m_cgiConfirmed = true;
        if (m_port != 0 && port_learned)
            m_port = port;
        if (m_agentUsed) {
            stop_p2p();
            start_p2p();
            return;
        }
    } else {
        // Outside the media case the agent is restarted only for a learned port; otherwise its
        // present mapping is kept and reported.
        if (from_check && port_learned) {
            m_port = port;
            if (m_agentUsed) {
                stop_p2p();
                start_p2p();
                return;
            }
        }
    }
    // m_cgiConfirmed outlives the agent restart, so the second pass still reports a confirmed
    // media CGI although from_check is false.
    on_success(message, host, port, m_cgiConfirmed && bool(media));
}

// Sets m_agentUsed, which makes a learned port or a redirect restart the agent with the new
// values. The answer arrives in handle_simple_session_result() as p2p_start.
void session_p2p::start_p2p()
{
    if (m_stopped)
        return;
    m_agentUsed = true;
    m_agent = std::make_shared<session_simple_http>(weak_from_this(), m_io, owner_kind::session_p2p,
                                                    session_type::p2p_start, m_controlMessage);
    m_agent->step_timeout = step_timeout;
    Json::Value body;
    body["ip or id"] = m_address;
    body["web port"] = Json::UInt(m_port);
    body["p2p alone"] = m_p2pAlone;
    body["log_msg"] = m_logMsg;
    body["p2p type"] = m_p2pType;
    body["protocol"] = m_protocol;
    const std::string text = write_json(body);
    m_agent->start(kAgentHost, agent_port, "/StartP2P", text.c_str(), false);
}

// Drops a pending start, then asks the agent to end the session it opened. Number 0 means there is
// none to end. The request gets no owner, because nobody waits for its answer.
void session_p2p::stop_p2p()
{
    if (m_agent) {
        m_agent->stop();
        m_agent.reset();
    }
    if (m_p2pSeq == 0)
        return;
    auto leave = std::make_shared<session_simple_http>(std::weak_ptr<simple_session_owner>(), m_io, owner_kind::none,
                                                       session_type::p2p_stop, false);
    leave->step_timeout = step_timeout;
    Json::Value body;
    body["p2p_seq"] = Json::Int64(m_p2pSeq);
    body["p2p_type"] = m_p2pType;
    body["log_msg"] = m_logMsg;
    const std::string text = write_json(body);
    leave->start(kAgentHost, agent_port, "/StopP2P", text.c_str(), false);
}

void session_p2p::handle_simple_session_result(const simple_session_result& result)
{
    if (m_stopped)
        return;
    const std::shared_ptr<session_p2p> keep = shared_from_this();
    // A failed request, an empty body or bad JSON leaves answer empty and port 0, which
    // handle_ip_callback() turns into a failure.
    if (result.type == session_type::p2p_start) {
        std::optional<agent_start_answer> answer;
        if (result.status == 200 && !result.text.empty())
            answer = read_agent_start(result.text);
        _P2P_INFO_ record;
        unsigned port = 0;
        if (answer) {
            // Stored before handle_ip_callback(), which compares it with the record; stop_p2p()
            // needs it later.
            m_p2pSeq = answer->p2p_seq;
            record.p2p_seq = answer->p2p_seq;
            record.path_mode = answer->path_mode;
            record.vid = answer->vid;
            record.pid = answer->pid;
            record.gid = answer->gid;
            record.protocol_bits = answer->protocol_bits;
            port = answer->port;
        }
        if (gEnableP2PStatus)
            vqnet_log_printf("%s set_event_for_p2p_callback_process: port:%d, protocol:%d\n", m_logDev.c_str(),
                             static_cast<int>(port), static_cast<int>(record.protocol_bits));
        handle_ip_callback(kAgentHost, port, 0, answer ? &record : nullptr);
    } else if (result.type == session_type::p2p_status) {
        // An unusable report is ignored and the attempt goes on. The region pointers refer to this
        // local object, so they are valid during the owner's call only.
        const std::optional<agent_status_answer> status = read_agent_status(result.text);
        if (!status)
            return;
        const std::shared_ptr<resolution_owner> owner = m_owner.lock();
        if (owner)
            owner->on_vq_p2p_msg(static_cast<unsigned short>(status->port), status->path_mode,
                                 status->regions_list.empty() ? nullptr : status->regions_list.c_str(),
                                 status->current_region.empty() ? nullptr : status->current_region.c_str());
    }
}

// port is where the device is reached, and web_port is the device's own: with an agent listening
// on 41000 for device port 80 they are 41000 and 80. The path and region fields were filled by
// handle_ip_callback() and stay as they are.
void session_p2p::on_success(const char* msg, const std::string& host, unsigned port, bool confirmed)
{
    const std::shared_ptr<resolution_owner> owner = m_owner.lock();
    if (!owner || m_stopped)
        return;
    m_info.host = host;
    m_info.port = port;
    m_info.protocol = m_protocol;
    m_info.web_port = m_port;
    m_info.via_agent = m_agentUsed;
    m_info.by_device_id = m_byDeviceId;
    m_info.named_pin_key = m_namedPinKey;
    m_info.own_names = m_ownNames;
    // The binary road through SRP-6 in mode 4 alone for a login that chose HTTPS or a
    // recorder seen over TLS; a recorder known by its SRP-6 record alone keeps the mode it
    // announces (2 included) under the downgrade guard, which refuses the plain login and
    // modes 0 and 1.
    m_info.srp_only = m_httpsChosen || m_pinned;
    owner->on_success(msg, m_info, confirmed);
}

// Continues at the protocol and port a redirect names. False means that nothing was done; true
// covers a refusal too. For "https" and 8443 without an agent, m_media becomes false, and
// start_cgi() passes on the earlier host with 8443 without probing.
bool session_p2p::follow_redirect(const std::string& protocol, unsigned port)
{
    if (m_stopped || !m_paramsValid)
        return false;
    if (tls_only() && protocol == "http") {
        refuse_plain_http(true);
        return true;
    }
    // The host is copied before m_info is cleared, and m_p2pSeq is cleared after stop_p2p(), which
    // still needs it to name the session to end.
    const std::string host = m_info.host;
    stop_cgi();
    stop_p2p();
    m_p2pSeq = 0;
    m_info = ip_info();
    update_protocol_and_port(protocol, port);
    // An empty protocol leaves m_media as it was, so an undecided one is probed again.
    if (!protocol.empty())
        m_media = protocol == "media" || protocol == "65000";
    // The agent maps the device's new port; elsewhere the address found stays.
    if (m_agentUsed)
        start_p2p();
    else
        start_cgi(host, m_port, 0);
    return true;
}

// plain_answer changes the log wording only; the owner gets the same message either way.
void session_p2p::refuse_plain_http(bool plain_answer)
{
    const std::shared_ptr<resolution_owner> owner = m_owner.lock();
    if (!owner || m_stopped)
        return;
    // The joined pin text is a temporary that lives until the call ends, so its c_str() stays
    // valid while it is logged.
    vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT,
                     "[%s ch:%d this:%p] check protocol failed, %s: %s, nothing sent over plain http\n",
                     m_logTag.c_str(), 0, static_cast<void*>(m_conn),
                     m_httpsChosen ? "https chosen" : ("recorder holds " + m_pinnedBy).c_str(),
                     plain_answer ? "a road over plain http refused" : "no road found over tls");
    owner->on_refused(kFailTlsOnly);
}

void session_p2p::refuse_unreadable_pins(const std::string& problem)
{
    const std::shared_ptr<resolution_owner> owner = m_owner.lock();
    if (!owner || m_stopped)
        return;
    vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] check protocol failed, %s: nothing sent\n",
                     m_logTag.c_str(), 0, static_cast<void*>(m_conn), problem.c_str());
    owner->on_refused(kFailPinFile);
}

// Reports and nothing else: the session is not stopped here, and after stop() or once the owner is
// gone the message is dropped.
void session_p2p::on_fail(const char* msg)
{
    const std::shared_ptr<resolution_owner> owner = m_owner.lock();
    if (!owner || m_stopped)
        return;
    owner->on_fail(msg);
}

} // namespace vqnet
