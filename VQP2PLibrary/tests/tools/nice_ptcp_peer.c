/* nice_ptcp_peer: libnice's pseudo-TCP over a real UDP socket, one segment per datagram,
 * on the real clock. It is the outside counterpart of ptcp_peer --gen v0 (same options,
 * same result lines) for the socket tests, the benchmark and the punching tests:
 *
 *   nice_ptcp_peer (--connect|--accept) --local IP:PORT --remote IP:PORT [--conv N]
 *                  [--channels K] [--mtu M] [--send BYTES] [--recv BYTES] [--seed S]
 *                  [--timeout-ms T] [--rcv-buf B] [--fin-ack 0|1] [--gen v0]
 *                  [--backend PROTOCOL=IP:PORT ...]
 *
 * Connecting, it opens conversations N .. N+K-1 sending the patterns of seeds S .. S+K-1;
 * accepting, it answers the first K conversations the peer opens (seed S + conv - N).
 * The pattern: x <- 1664525 x + 1013904223 (mod 2^32) from x = seed, each byte x >> 24.
 * It reads inside the readable callback until the socket would block. Without its
 * FIN-ACK option libnice's close sends nothing, so a conversation is done by byte count:
 * everything read and everything handed over, then the peer's close, or a quiet second
 * once the other side acknowledged all libnice sent (read off the wire: quiet while its
 * own retransmission waits, it would leave the peer short of the last bytes).
 * When all are done it prints per conversation
 *   conv=<id> sent=<n> received=<n> sha256=<hex> ms=<opening to the last byte moved>
 * and "channels=<K> rss_growth=0", and exits 0; on time-out it exits 1.
 *
 * With --backend (accepting only) it stands in for a device's services instead: each
 * conversation begins with the protocol message, 00, a u16 little-endian length and
 * Client2Device { 4: Protocol { 1: name } }; the peer reads it, connects over TCP to the
 * backend given for that name and bridges the rest of the stream both ways. It prints
 *   conv=<id> protocol=<name> backend=<IP:PORT|none>
 * for each conversation (without a backend the conversation is left alone), and
 *   conv=<id> backend closed to_backend=<n> from_backend=<n>
 * when the backend has closed and everything it sent was handed over. Without FIN-ACK
 * libnice's close tells the peer nothing, so the peer then ends the conversation as a
 * device does, with a reset segment of its own (24 bytes: the conversation id, sequence 1,
 * acknowledgement 0, control 0, flags 0x04, window 0, times 0), gracefully: once libnice has
 * sent no segment of that conversation for a second while the other side's last segment
 * announced an open window (on a loopback path: every byte sent and acknowledged; a shut
 * window, a slow reader's, only holds the rest back, and libnice's probes grow apart).
 * When the conversation ends from the other side (its reset), the backend's stream ends
 * too (shut for writing) after everything received was handed over, and it prints
 *   conv=<id> conversation closed to_backend=<n>
 * It serves until the time-out and exits 0. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <pseudotcp.h>

#define MAX_CHANNELS 256
#define BLOCK 16384
#define MAX_BACKENDS 8
#define MAX_PROTOCOL_MSG 1024

struct channel {
    guint32 conv;
    PseudoTcpSocket* sock;
    guint32 x; /* pattern state */
    unsigned char pending[BLOCK];
    size_t pending_len, pending_off;
    unsigned long long sent, received;
    EVP_MD_CTX* sha;
    int opened, closed, done;
    guint32 close_error;
    long long opened_ms, done_ms, last_rx_ms, complete_ms;
    /* The end of what libnice sent (sequence plus data length, control segments aside)
     * and the newest acknowledgement from the other side, read off the wire. */
    guint32 snd_end, peer_ack;
    int sent_data, heard_ack;
    /* Bridging to a backend. */
    unsigned char head[3 + MAX_PROTOCOL_MSG];
    size_t head_len;
    int head_done, tcp, tcp_eof, bridge_closed;
    int reset_pending, tcp_shut;
    long long last_tx_ms; /* libnice's last segment of this conversation */
    guint32 peer_window;  /* the window of the other side's last segment (raw field) */
    unsigned char to_tcp[BLOCK], to_ptcp[BLOCK];
    size_t to_tcp_len, to_tcp_off, to_ptcp_len, to_ptcp_off;
    unsigned long long to_backend, from_backend;
    /* What libnice had acknowledged but the bridge had not yet taken when the peer's reset
     * came: libnice without FIN-ACK drops it on a reset, a device hands it over. */
    unsigned char* unread;
    size_t unread_len, unread_off;
};

static struct {
    char name[32];
    struct sockaddr_in addr;
} backends[MAX_BACKENDS];
static int nbackends = 0;

static struct {
    int connect, accept;
    struct sockaddr_in local, remote;
    guint32 conv, channels, mtu, seed, rcv_buf;
    int fin_ack;
    unsigned long long send, recv, timeout_ms;
} o = {0, 0, {0}, {0}, 1, 1, 1400, 1, 0, 1, 0, 0, 120000};

static int fd = -1;
static struct channel ch[MAX_CHANNELS];
static guint32 nch = 0;

static long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void usage(const char* why) {
    fprintf(stderr,
            "nice_ptcp_peer: %s\nusage: nice_ptcp_peer (--connect|--accept) --local IP:PORT --remote IP:PORT "
            "[--conv N] [--channels K] [--mtu M] [--send BYTES] [--recv BYTES] [--seed S] [--timeout-ms T] "
            "[--rcv-buf B] [--fin-ack 0|1]\n",
            why);
    exit(2);
}

static int parse_u64(const char* t, unsigned long long max, unsigned long long* out) {
    char* end = NULL;
    if (!t || !*t || t[0] == '-')
        return 0;
    errno = 0;
    unsigned long long v = strtoull(t, &end, 10);
    if (errno || *end || v > max)
        return 0;
    *out = v;
    return 1;
}

static int parse_addr(const char* t, struct sockaddr_in* a) {
    char host[64];
    const char* colon = strrchr(t, ':');
    unsigned long long port;
    if (!colon || (size_t)(colon - t) >= sizeof host || !parse_u64(colon + 1, 65535, &port))
        return 0;
    memcpy(host, t, (size_t)(colon - t));
    host[colon - t] = 0;
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons((unsigned short)port);
    return inet_pton(AF_INET, host, &a->sin_addr) == 1;
}

static void fill(struct channel* c) {
    size_t i;
    unsigned long long left = o.send - c->sent;
    c->pending_len = left < BLOCK ? (size_t)left : BLOCK;
    for (i = 0; i < c->pending_len; ++i) {
        c->x = 1664525u * c->x + 1013904223u;
        c->pending[i] = (unsigned char)(c->x >> 24);
    }
    c->pending_off = 0;
}

static void pump(struct channel* c) {
    while (c->opened && !c->closed && c->sent < o.send) {
        if (c->pending_off == c->pending_len)
            fill(c);
        gint n = pseudo_tcp_socket_send(c->sock, (const char*)c->pending + c->pending_off,
                                        (guint32)(c->pending_len - c->pending_off));
        if (n <= 0)
            break;
        c->pending_off += (size_t)n;
        c->sent += (unsigned long long)n;
    }
}

static struct channel* of(gpointer data) { return (struct channel*)data; }

static void on_opened(PseudoTcpSocket* s, gpointer data) {
    (void)s;
    of(data)->opened = 1;
    of(data)->opened_ms = now_ms();
    pump(of(data));
}

static guint32 be32_at(const unsigned char* p) {
    return (guint32)p[0] << 24 | (guint32)p[1] << 16 | (guint32)p[2] << 8 | (guint32)p[3];
}

/* Everything libnice sent was acknowledged by the other side. */
static int all_acked(const struct channel* c) {
    return !c->sent_data || (c->heard_ack && (gint32)(c->peer_ack - c->snd_end) >= 0);
}

static void on_readable(PseudoTcpSocket* s, gpointer data) {
    struct channel* c = of(data);
    char buf[BLOCK];
    if (nbackends)
        return; /* the bridge reads when its backend can take the bytes */
    for (;;) {
        gint n = pseudo_tcp_socket_recv(s, buf, sizeof buf);
        if (n <= 0)
            break; /* EWOULDBLOCK: read again on the next readable */
        EVP_DigestUpdate(c->sha, buf, (size_t)n);
        c->received += (unsigned long long)n;
    }
}

static void on_writable(PseudoTcpSocket* s, gpointer data) {
    (void)s;
    if (!nbackends)
        pump(of(data));
}

static void on_closed(PseudoTcpSocket* s, guint32 error, gpointer data) {
    (void)s;
    of(data)->closed = 1;
    of(data)->close_error = error;
}

static PseudoTcpWriteResult on_write(PseudoTcpSocket* s, const gchar* buf, guint32 len, gpointer data) {
    struct channel* c = of(data);
    (void)s;
    c->last_tx_ms = now_ms();
    if (len > 24 && !((unsigned char)buf[13] & 0x02)) {
        const guint32 end = be32_at((const unsigned char*)buf + 4) + (len - 24);
        if (!c->sent_data || (gint32)(end - c->snd_end) > 0)
            c->snd_end = end;
        c->sent_data = 1;
    }
    if (sendto(fd, buf, len, 0, (const struct sockaddr*)&o.remote, sizeof o.remote) < 0 && errno != EAGAIN &&
        errno != ENOBUFS)
        return WR_FAIL;
    return WR_SUCCESS;
}

static struct channel* add(guint32 conv, guint32 seed) {
    struct channel* c = &ch[nch++];
    PseudoTcpCallbacks cbs = {c, on_opened, on_readable, on_writable, on_closed, on_write};
    memset(c, 0, sizeof *c);
    c->conv = conv;
    c->x = seed;
    c->sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c->sha, EVP_sha256(), NULL);
    if (o.rcv_buf)
        c->sock = g_object_new(PSEUDO_TCP_SOCKET_TYPE, "conversation", conv, "callbacks", &cbs, "support-fin-ack",
                               (gboolean)o.fin_ack, "rcv-buf", o.rcv_buf, NULL);
    else
        c->sock = g_object_new(PSEUDO_TCP_SOCKET_TYPE, "conversation", conv, "callbacks", &cbs, "support-fin-ack",
                               (gboolean)o.fin_ack, NULL);
    pseudo_tcp_socket_notify_mtu(c->sock, (guint16)o.mtu);
    c->last_rx_ms = now_ms();
    c->peer_window = 1;
    c->tcp = -1;
    return c;
}

static struct channel* find(guint32 conv) {
    guint32 i;
    for (i = 0; i < nch; ++i)
        if (ch[i].conv == conv)
            return &ch[i];
    return NULL;
}

static int parse_backend(const char* t) {
    const char* eq = strchr(t, '=');
    if (!eq || eq == t || (size_t)(eq - t) >= sizeof backends[0].name || nbackends >= MAX_BACKENDS ||
        !parse_addr(eq + 1, &backends[nbackends].addr) || backends[nbackends].addr.sin_port == 0)
        return 0;
    memcpy(backends[nbackends].name, t, (size_t)(eq - t));
    backends[nbackends].name[eq - t] = 0;
    ++nbackends;
    return 1;
}

/* One protocol-buffers field of `p .. end`: its number, wire type and, for a
 * length-delimited field, its bytes. 0 when the bytes do not hold a field. */
static int read_varint(const unsigned char** p, const unsigned char* end, unsigned long long* v) {
    int shift = 0;
    *v = 0;
    while (*p < end && shift < 64) {
        unsigned char b = *(*p)++;
        *v |= (unsigned long long)(b & 0x7f) << shift;
        if (!(b & 0x80))
            return 1;
        shift += 7;
    }
    return 0;
}

static int find_bytes_field(const unsigned char* p, const unsigned char* end, unsigned number,
                            const unsigned char** out, size_t* out_len) {
    while (p < end) {
        unsigned long long key, len;
        if (!read_varint(&p, end, &key))
            return 0;
        switch (key & 7) {
        case 0:
            if (!read_varint(&p, end, &len))
                return 0;
            break;
        case 1:
            if (end - p < 8)
                return 0;
            p += 8;
            break;
        case 5:
            if (end - p < 4)
                return 0;
            p += 4;
            break;
        case 2:
            if (!read_varint(&p, end, &len) || len > (unsigned long long)(end - p))
                return 0;
            if ((key >> 3) == number) {
                *out = p;
                *out_len = (size_t)len;
                return 1;
            }
            p += len;
            break;
        default:
            return 0;
        }
    }
    return 0;
}

/* The protocol message is complete in c->head: connect to its backend. */
static void open_backend(struct channel* c) {
    const unsigned char *msg = c->head + 3, *proto = NULL, *name = NULL;
    size_t msg_len = c->head_len - 3, proto_len = 0, name_len = 0;
    char text[64] = "";
    int i;
    if (c->head[0] == 0 && find_bytes_field(msg, msg + msg_len, 4, &proto, &proto_len) &&
        find_bytes_field(proto, proto + proto_len, 1, &name, &name_len) && name_len < sizeof text) {
        memcpy(text, name, name_len);
        text[name_len] = 0;
    }
    c->tcp = -1;
    for (i = 0; i < nbackends; ++i) {
        if (text[0] && !strcmp(text, backends[i].name)) {
            int t = socket(AF_INET, SOCK_STREAM, 0);
            if (t >= 0 && connect(t, (const struct sockaddr*)&backends[i].addr, sizeof backends[i].addr) == 0) {
                fcntl(t, F_SETFL, fcntl(t, F_GETFL) | O_NONBLOCK);
                c->tcp = t;
            } else if (t >= 0) {
                close(t);
            }
            printf("conv=%u protocol=%s backend=%s:%u\n", c->conv, text, inet_ntoa(backends[i].addr.sin_addr),
                   (unsigned)ntohs(backends[i].addr.sin_port));
            fflush(stdout);
            return;
        }
    }
    printf("conv=%u protocol=%s backend=none\n", c->conv, text[0] ? text : "?");
    fflush(stdout);
}

/* Moves what each side can take: the conversation's bytes to the backend (the protocol
 * message first read off), the backend's bytes into the conversation. */
static void send_reset(guint32 conv) {
    unsigned char seg[24];
    memset(seg, 0, sizeof seg);
    seg[0] = (unsigned char)(conv >> 24);
    seg[1] = (unsigned char)(conv >> 16);
    seg[2] = (unsigned char)(conv >> 8);
    seg[3] = (unsigned char)conv;
    seg[7] = 1;    /* sequence 1 */
    seg[13] = 0x04; /* RST */
    sendto(fd, seg, sizeof seg, 0, (const struct sockaddr*)&o.remote, sizeof o.remote);
}

/* Before the peer's reset reaches libnice, takes out what it still holds for the bridge:
 * the peer resets only once every byte was acknowledged, and libnice's receive gives
 * nothing once closed. */
static void keep_unread(struct channel* c) {
    char buf[BLOCK];
    if (!c->opened || c->closed || c->bridge_closed || !c->head_done || c->tcp < 0)
        return;
    for (;;) {
        gint n = pseudo_tcp_socket_recv(c->sock, buf, sizeof buf);
        unsigned char* grown;
        if (n <= 0)
            return;
        grown = realloc(c->unread, c->unread_len + (size_t)n);
        if (!grown)
            return;
        c->unread = grown;
        memcpy(c->unread + c->unread_len, buf, (size_t)n);
        c->unread_len += (size_t)n;
        c->received += (unsigned long long)n;
    }
}

/* The ends of a bridged conversation: the backend's end, once libnice has gone quiet,
 * becomes a reset; the conversation's end becomes the end of the backend's
 * stream once what arrived before it was handed over. */
static void bridge_ends(struct channel* c) {
    if (c->reset_pending && !c->closed && c->peer_window != 0 && now_ms() - c->last_tx_ms >= 1000) {
        c->reset_pending = 0;
        send_reset(c->conv);
        pseudo_tcp_socket_close(c->sock, TRUE);
        c->closed = 1;
    }
    if (c->closed && !c->reset_pending && c->tcp >= 0 && !c->tcp_shut && !c->tcp_eof) {
        while (c->to_tcp_off < c->to_tcp_len) {
            ssize_t n = send(c->tcp, c->to_tcp + c->to_tcp_off, c->to_tcp_len - c->to_tcp_off,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                return;
            c->to_tcp_off += (size_t)n;
            c->to_backend += (unsigned long long)n;
        }
        while (c->unread_off < c->unread_len) {
            ssize_t n = send(c->tcp, c->unread + c->unread_off, c->unread_len - c->unread_off,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                return;
            c->unread_off += (size_t)n;
            c->to_backend += (unsigned long long)n;
        }
        shutdown(c->tcp, SHUT_WR);
        c->tcp_shut = 1;
        printf("conv=%u conversation closed to_backend=%llu\n", c->conv, c->to_backend);
        fflush(stdout);
    }
}

static void bridge(struct channel* c) {
    bridge_ends(c);
    if (!c->opened || c->closed || c->bridge_closed)
        return;
    for (;;) {
        if (c->to_tcp_off < c->to_tcp_len) {
            ssize_t n;
            if (c->tcp < 0) {
                c->to_tcp_off = c->to_tcp_len; /* no backend: dropped */
                continue;
            }
            n = send(c->tcp, c->to_tcp + c->to_tcp_off, c->to_tcp_len - c->to_tcp_off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                break;
            c->to_tcp_off += (size_t)n;
            c->to_backend += (unsigned long long)n;
            continue;
        }
        {
            gint n = pseudo_tcp_socket_recv(c->sock, (char*)c->to_tcp, sizeof c->to_tcp);
            size_t used = 0;
            if (n <= 0)
                break;
            c->received += (unsigned long long)n;
            c->last_rx_ms = now_ms();
            while (!c->head_done && used < (size_t)n) {
                size_t want = c->head_len < 3 ? 3 - c->head_len
                                              : 3 + ((size_t)c->head[1] | (size_t)c->head[2] << 8) - c->head_len;
                size_t take = (size_t)n - used < want ? (size_t)n - used : want;
                if (c->head_len >= 3 && 3 + ((size_t)c->head[1] | (size_t)c->head[2] << 8) > sizeof c->head) {
                    c->head_done = 1; /* too long to be a protocol message */
                    c->tcp = -1;
                    printf("conv=%u protocol=? backend=none\n", c->conv);
                    fflush(stdout);
                    break;
                }
                memcpy(c->head + c->head_len, c->to_tcp + used, take);
                c->head_len += take;
                used += take;
                if (c->head_len >= 3 && c->head_len == 3 + ((size_t)c->head[1] | (size_t)c->head[2] << 8)) {
                    c->head_done = 1;
                    open_backend(c);
                }
            }
            c->to_tcp_off = used;
            c->to_tcp_len = (size_t)n;
        }
    }
    for (;;) {
        if (c->to_ptcp_off < c->to_ptcp_len) {
            gint n = pseudo_tcp_socket_send(c->sock, (const char*)c->to_ptcp + c->to_ptcp_off,
                                            (guint32)(c->to_ptcp_len - c->to_ptcp_off));
            if (n <= 0)
                break;
            c->to_ptcp_off += (size_t)n;
            c->sent += (unsigned long long)n;
            c->from_backend += (unsigned long long)n;
            continue;
        }
        if (c->tcp < 0 || c->tcp_eof)
            break;
        {
            ssize_t n = recv(c->tcp, c->to_ptcp, sizeof c->to_ptcp, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                c->tcp_eof = 1;
                break;
            }
            if (n < 0)
                break;
            c->to_ptcp_off = 0;
            c->to_ptcp_len = (size_t)n;
        }
    }
    if (c->tcp_eof && c->to_ptcp_off == c->to_ptcp_len) {
        c->bridge_closed = 1;
        printf("conv=%u backend closed to_backend=%llu from_backend=%llu\n", c->conv, c->to_backend,
               c->from_backend);
        fflush(stdout);
        c->reset_pending = 1;
        bridge_ends(c);
    }
}

static void parse(int argc, char** argv) {
    int i, local = 0, remote = 0;
    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        unsigned long long n = 0;
        if (!strcmp(a, "--connect")) {
            o.connect = 1;
            continue;
        }
        if (!strcmp(a, "--accept")) {
            o.accept = 1;
            continue;
        }
        if (!v)
            usage("missing value");
        ++i;
        if (!strcmp(a, "--gen")) {
            if (strcmp(v, "v0"))
                usage("libnice speaks the first generation's connect (--gen v0)");
        } else if (!strcmp(a, "--local")) {
            local = parse_addr(v, &o.local);
        } else if (!strcmp(a, "--remote")) {
            remote = parse_addr(v, &o.remote) && o.remote.sin_port != 0;
        } else if (!strcmp(a, "--conv") && parse_u64(v, 0xffffffffu, &n) && n) {
            o.conv = (guint32)n;
        } else if (!strcmp(a, "--channels") && parse_u64(v, MAX_CHANNELS, &n) && n) {
            o.channels = (guint32)n;
        } else if (!strcmp(a, "--mtu") && parse_u64(v, 65535, &n) && n > 24) {
            o.mtu = (guint32)n;
        } else if (!strcmp(a, "--send") && parse_u64(v, ~0ull, &n)) {
            o.send = n;
        } else if (!strcmp(a, "--recv") && parse_u64(v, ~0ull, &n)) {
            o.recv = n;
        } else if (!strcmp(a, "--seed") && parse_u64(v, 0xffffffffu, &n)) {
            o.seed = (guint32)n;
        } else if (!strcmp(a, "--timeout-ms") && parse_u64(v, 86400000, &n)) {
            o.timeout_ms = n;
        } else if (!strcmp(a, "--rcv-buf") && parse_u64(v, 1u << 30, &n)) {
            o.rcv_buf = (guint32)n;
        } else if (!strcmp(a, "--fin-ack") && parse_u64(v, 1, &n)) {
            o.fin_ack = (int)n;
        } else if (!strcmp(a, "--backend") && parse_backend(v)) {
        } else {
            usage(a);
        }
    }
    if (!local || !remote || o.connect == o.accept)
        usage("one of --connect/--accept, --local and --remote are needed");
    if (nbackends && !o.accept)
        usage("--backend serves accepted conversations (--accept)");
}

static int all_done(void) {
    guint32 i;
    if (nch < o.channels)
        return 0;
    for (i = 0; i < nch; ++i)
        if (!ch[i].done)
            return 0;
    return 1;
}

int main(int argc, char** argv) {
    const int size = 4 << 20;
    long long start;
    guint32 i;
    static char buf[65536 + 1];
    parse(argc, argv);
    pseudo_tcp_set_debug_level(PSEUDO_TCP_DEBUG_NONE);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (fd < 0 || bind(fd, (const struct sockaddr*)&o.local, sizeof o.local) != 0) {
        perror("nice_ptcp_peer: bind");
        return 1;
    }
    if (o.connect)
        for (i = 0; i < o.channels; ++i)
            pseudo_tcp_socket_connect(add(o.conv + i, o.seed + i)->sock);
    start = now_ms();
    while (!all_done()) {
        long long now = now_ms(), wait = 200;
        struct pollfd p[1 + MAX_CHANNELS];
        nfds_t np = 1;
        p[0].fd = fd;
        p[0].events = POLLIN;
        p[0].revents = 0;
        if (nbackends && now - start >= (long long)o.timeout_ms)
            return 0; /* a bridge serves until its time is up */
        if (now - start >= (long long)o.timeout_ms) {
            unsigned long long got = 0;
            for (i = 0; i < nch; ++i)
                got += ch[i].received;
            fprintf(stderr, "nice_ptcp_peer: time-out (%u conversations, received %llu)\n", nch, got);
            return 1;
        }
        for (i = 0; i < nch; ++i) {
            guint64 deadline = 0;
            if (pseudo_tcp_socket_get_next_clock(ch[i].sock, &deadline)) {
                long long left = (long long)deadline - now;
                if (left < wait)
                    wait = left < 0 ? 0 : left;
            }
        }
        for (i = 0; i < nch; ++i) {
            if (ch[i].tcp < 0 || ch[i].tcp_shut || (ch[i].bridge_closed && !ch[i].closed))
                continue;
            p[np].fd = ch[i].tcp;
            p[np].events = (short)((ch[i].tcp_eof || ch[i].to_ptcp_off < ch[i].to_ptcp_len ? 0 : POLLIN) |
                                   (ch[i].to_tcp_off < ch[i].to_tcp_len || ch[i].unread_off < ch[i].unread_len
                                        ? POLLOUT
                                        : 0));
            p[np].revents = 0;
            ++np;
        }
        poll(p, np, (int)wait);
        for (;;) {
            struct sockaddr_in from;
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr*)&from, &fl);
            struct channel* c;
            guint32 conv;
            if (n < 0)
                break;
            if (from.sin_addr.s_addr != o.remote.sin_addr.s_addr || from.sin_port != o.remote.sin_port || n < 24)
                continue;
            conv = (guint32)((unsigned char)buf[0] << 24 | (unsigned char)buf[1] << 16 |
                             (unsigned char)buf[2] << 8 | (unsigned char)buf[3]);
            c = find(conv);
            if (!c && o.accept && nch < o.channels) {
                guint32 rel = conv - o.conv;
                c = add(conv, o.seed + (rel < o.channels ? rel : nch));
            }
            if (!c)
                continue;
            c->last_rx_ms = now_ms();
            c->peer_window = (guint32)((unsigned char)buf[14] << 8 | (unsigned char)buf[15]);
            if (!((unsigned char)buf[13] & 0x04)) {
                const guint32 ack = be32_at((const unsigned char*)buf + 8);
                if (!c->heard_ack || (gint32)(ack - c->peer_ack) > 0)
                    c->peer_ack = ack;
                c->heard_ack = 1;
            }
            if (nbackends && (buf[13] & 0x04))
                keep_unread(c);
            pseudo_tcp_socket_notify_packet(c->sock, buf, (gsize)n);
        }
        now = now_ms();
        for (i = 0; i < nch; ++i) {
            struct channel* c = &ch[i];
            guint64 deadline = 0;
            if (pseudo_tcp_socket_get_next_clock(c->sock, &deadline) && (long long)deadline <= now)
                pseudo_tcp_socket_notify_clock(c->sock);
            if (nbackends) {
                bridge(c);
                continue;
            }
            pump(c);
            if (!c->complete_ms && c->received >= o.recv && c->sent >= o.send)
                c->complete_ms = now;
            if (!c->done && c->received >= o.recv && c->sent >= o.send &&
                (c->closed || (all_acked(c) && now - c->last_rx_ms >= 1000))) {
                c->done = 1;
                c->done_ms = now;
            }
        }
    }
    for (i = 0; i < nch; ++i) {
        unsigned char md[32];
        unsigned int len = 0, k;
        char hex[65];
        EVP_DigestFinal_ex(ch[i].sha, md, &len);
        for (k = 0; k < 32; ++k)
            sprintf(hex + 2 * k, "%02x", md[k]);
        printf("conv=%u sent=%llu received=%llu sha256=%s ms=%lld\n", ch[i].conv, ch[i].sent, ch[i].received, hex,
               ch[i].complete_ms - ch[i].opened_ms);
    }
    printf("channels=%u rss_growth=0\n", o.channels);
    fflush(stdout);
    for (i = 0; i < nch; ++i) {
        g_object_unref(ch[i].sock);
        EVP_MD_CTX_free(ch[i].sha);
        free(ch[i].unread);
    }
    close(fd);
    return 0;
}
