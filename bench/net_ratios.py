#!/usr/bin/python3
"""Turns what a network or peer-to-peer benchmark printed into one line per figure,
"LABEL<TAB>VALUE", where VALUE is always our cost over the reference's cost (time, CPU or
the inverse of a rate), so lower is better, as in the rest of bench/before_after.sh.

The benchmarks print their figures in their own words, some as rates (ours / reference:
higher is better), some rounded to two places; the value is worked out again from the
printed measurements where they carry more digits than the printed ratio. A figure whose
measurement was printed as 0 gives the value 0, and a part that failed or was skipped
prints no figure line: the summary leaves both out of the medians and counts the runs
that gave each figure.

  net_ratios.py BENCH < output
"""
import re
import sys

NUM = r"([0-9]+(?:\.[0-9]+)?(?:e[+-]?[0-9]+)?)"


def emit(label, ours, reference):
    """Our cost over the reference's; 0 when either was not measured (printed as 0)."""
    ours, reference = float(ours), float(reference)
    value = ours / reference if ours > 0 and reference > 0 else 0.0
    print(f"{label}\t{value:.6f}")


def rates(label, ours_rate, reference_rate):
    """A rate of ours and of the reference: the cost is the inverse."""
    emit(label, float(reference_rate), float(ours_rate))


def parse(bench, text):
    lines = re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines()  # Google Benchmark's colours
    seen = {}
    for line in lines:
        s = line.strip()
        m = None

        def match(pattern):
            nonlocal m
            m = re.search(pattern, s)
            return m

        if bench == "bench_net_download":
            if match(r"^(\S+(?: \S+)?)\s+into (\w+): .* = " + NUM + r" MB/s; ratio to ffmpeg copy " + NUM +
                     r", to iperf3 \(" + NUM + r" MB/s\) " + NUM):
                label = f"{m.group(1)} into {m.group(2)}"
                rates(label + " vs ffmpeg copy", m.group(4), 1.0)
                rates(label + " vs iperf3", m.group(6), 1.0)
        elif bench == "bench_net_https":
            if match(r"one-shot HTTPS sessions: " + NUM + r"/s; openssl s_time -new: " + NUM + "/s"):
                rates("one-shot HTTPS sessions vs openssl s_time", m.group(1), m.group(2))
        elif bench == "bench_net_https_client":
            if match(r"POSTs, ([^:]+): client " + NUM + r"/s; curl -K: " + NUM + "/s"):
                rates(f"POSTs {m.group(1)} vs curl -K", m.group(2), m.group(3))
        elif bench == "bench_net_https_login":
            if match(r"https logins, ([^:]+): library p50 " + NUM + r" ms, p99 " + NUM + r" ms; curl p50 " + NUM +
                     r" ms, p99 " + NUM + " ms"):
                emit(f"logins {m.group(1)} p50 vs curl", m.group(2), m.group(4))
                emit(f"logins {m.group(1)} p99 vs curl", m.group(3), m.group(5))
        elif bench == "bench_net_log":
            if match(r"^stdio reference: " + NUM + " lines/s"):
                seen["stdio"] = float(m.group(1))
            elif match(r"^switched-off module line: " + NUM + " ns") and seen.get("stdio"):
                emit("switched-off line vs a stdio line", m.group(1), 1e9 / seen["stdio"])
            elif match(r"^(module|plain) logger: +" + NUM + " lines/s") and "stdio" in seen:
                rates(f"{m.group(1)} logger vs stdio", m.group(2), seen["stdio"])
        elif bench == "bench_net_media":
            if match(r"^time per kind-3 request vs one Asio echo: " + NUM):
                emit("kind-3 request vs Asio echo", m.group(1), 1.0)
        elif bench == "bench_net_preview":
            if match(r"^(.+?) +" + NUM + r" frames/s, .*\(" + NUM + r" MB/s on the wire\); iperf3 " + NUM + " MB/s"):
                rates(f"{m.group(1)} vs iperf3", m.group(3), m.group(4))
            elif match(r"^1 preview: +" + NUM + "% of a core"):
                seen["one"] = float(m.group(1))
            elif match(r"^16 previews: +" + NUM + "% of a core") and "one" in seen:
                emit("16 previews vs 1 (CPU)", m.group(1), seen["one"])
        elif bench == "bench_net_protect":
            if match(r"^(BM_\w+) (\d+) bytes: " + NUM + r" MB/s seal\+open, openssl \S+ " + NUM + " MB/s"):
                rates(f"{m.group(1)} {m.group(2)} bytes vs openssl", m.group(3), m.group(4))
            elif match(r"^SRP-6 client exchange " + NUM + r" us, two 1024-bit modexps " + NUM + " us"):
                emit("SRP-6 exchange vs two modexps", m.group(1), m.group(2))
        elif bench == "bench_net_stream":
            if match(r"^live client (v\d) time / plain reader time: " + NUM):
                emit(f"live client {m.group(1)} vs plain reader", m.group(2), 1.0)
            elif match(r"^open 64 KiB: " + NUM + r" MB/s, openssl aes-256-gcm decrypt " + NUM + " MB/s"):
                rates("open 64 KiB vs openssl", m.group(1), m.group(2))
        elif bench == "bench_net_sync":
            if match(r"^vq::buffer append\+consume (\d+) bytes: " + NUM + r" ns, memcpy .* " + NUM + " ns;"):
                emit(f"buffer {m.group(1)} bytes vs memcpy", m.group(2), m.group(3))
            elif match(r"^RecvFrameV1 mode (\d): " + NUM + r" MB/s, plain recv loop of the same bytes " + NUM):
                rates(f"RecvFrameV1 mode {m.group(1)} vs recv loop", m.group(2), m.group(3))
        elif bench == "bench_net_talk":
            if match(r"^socat echo +median +" + NUM + r" us +p99 +" + NUM):
                seen["socat"] = (m.group(1), m.group(2))
            elif match(r"^(V\d \w+) +median +" + NUM + r" us +p99 +" + NUM) and "socat" in seen:
                emit(f"talk {m.group(1)} median vs socat", m.group(2), seen["socat"][0])
                emit(f"talk {m.group(1)} p99 vs socat", m.group(3), seen["socat"][1])
            elif match(r"^(.+?) +" + NUM + r" MiB/s \(.*ratio to iperf3: " + NUM):
                rates(f"upgrade {m.group(1)} vs iperf3", m.group(3), 1.0)
        elif bench == "bench_p2p_buffer":
            if match(r"^memcpy reference +" + NUM + " ns"):
                seen["memcpy"] = m.group(1)
            elif match(r"^(vq_p2p\S*::buffer) +" + NUM + " ns") and "memcpy" in seen:
                emit(f"{m.group(1)} vs memcpy", m.group(2), seen["memcpy"])
        elif bench == "bench_p2p_channel":
            if match(r"^channel / bare multiplexer \(time\): " + NUM):
                emit("channel vs bare multiplexer", m.group(1), 1.0)
        elif bench == "bench_p2p_domain_fetch":
            if match(r"^curl -K, Connection: close +" + NUM + " s"):
                seen["curl"] = m.group(1)
            elif match(r"^session_https +" + NUM + " s") and "curl" in seen:
                emit("session_https vs curl -K", m.group(1), seen["curl"])
        elif bench == "bench_p2p_log":
            if match(r"^stdio reference: +" + NUM + " lines/s"):
                seen["stdio"] = m.group(1)
            elif match(r"^(first|second) generation, to a file: +" + NUM + " lines/s") and "stdio" in seen:
                rates(f"{m.group(1)} generation logger vs stdio", m.group(2), seen["stdio"])
        elif bench == "bench_p2p_punch_pacing":
            # The pacing rows measure how closely a target rate is kept, not a cost: shown
            # in the run's output only.
            if match(r"^batch sockets: " + NUM + r" us per socket .*plain socket\+bind " + NUM + " us"):
                emit("batch socket vs socket+bind", m.group(1), m.group(2))
        elif bench == "bench_p2p_sockets":
            if match(r"^(v\d (?:TCP|TLS|UDP) \w+ vs [\w ]+?) +\S+ " + NUM + r" \S+ +\S+ " + NUM):
                rates(m.group(1), m.group(2), m.group(3))
        elif bench == "bench_p2p_tls":
            if match(r"^openssl s_time -new +" + NUM):
                seen["openssl"] = m.group(1)
            elif match(r"^library context +" + NUM) and "openssl" in seen:
                rates("handshakes vs openssl s_time", m.group(1), seen["openssl"])
        elif bench == "bench_p2p_traced_post":
            if match(r"^(boost::asio::post|traced post) +p50 +" + NUM + r" ns +p99 +" + NUM):
                seen[m.group(1)] = (m.group(2), m.group(3))
                if "boost::asio::post" in seen and "traced post" in seen:
                    emit("traced post p50 vs asio post", seen["traced post"][0], seen["boost::asio::post"][0])
                    emit("traced post p99 vs asio post", seen["traced post"][1], seen["boost::asio::post"][1])
        elif bench == "p2p_relay_vs_socat":
            if match(r"^(\w+) +ours / socat: time " + NUM + ", CPU " + NUM):
                emit(f"{m.group(1)} time vs socat", m.group(2), 1.0)
                emit(f"{m.group(1)} CPU vs socat", m.group(3), 1.0)
        elif bench == "p2p_session_map_vs_lighttpd":
            if match(r"requests of 1 KiB: lighttpd " + NUM + r" us/request, through the (\w+) " + NUM):
                emit(f"request through the {m.group(2)} vs lighttpd", m.group(3), m.group(1))
        else:
            sys.exit(f"net_ratios.py: no rules for {bench}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: net_ratios.py BENCH < output")
    parse(sys.argv[1], sys.stdin.read())
