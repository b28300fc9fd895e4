"""Seeded impairments of one datagram direction, shared by the UDP proxy and the TUN
bridge of the namespace lab. A datagram's fate (lost, copied, held back, its jitter) is a
pure function of the seed, the direction and the datagram's index in that direction, drawn
exactly as the simulated link of the C++ tests draws it, so both treat the same datagrams
alike. Times are microseconds of the caller's monotonic clock."""

import argparse
import heapq

MASK = (1 << 64) - 1


def _splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


class Profile:
    def __init__(self, delay_ms=0, jitter_ms=0, loss=0.0, burst_loss=0.0, burst_ms=0,
                 burst_period_ms=0, duplicate=0.0, reorder=0.0, reorder_ms=10, rate_bps=0,
                 queue_packets=0):
        self.delay_ms = delay_ms
        self.jitter_ms = jitter_ms
        self.loss = loss
        self.burst_loss = burst_loss
        self.burst_ms = burst_ms
        self.burst_period_ms = burst_period_ms
        self.duplicate = duplicate
        self.reorder = reorder
        self.reorder_ms = reorder_ms
        self.rate_bps = rate_bps
        self.queue_packets = queue_packets


def fate(seed, direction, index, p):
    """(lost, burst_draw, duplicated, reordered, jitter_us) of one datagram."""
    state = ((seed * 0x100000001B3) & MASK) ^ ((direction << 62) & MASK) ^ index
    state, _ = _splitmix64(state)
    draws = []
    for _ in range(5):
        state, z = _splitmix64(state)
        draws.append((z >> 11) * (1.0 / 9007199254740992.0))
    jitter = int(draws[4] * (p.jitter_ms * 1000.0 + 1)) if p.jitter_ms else 0
    return draws[0] < p.loss, draws[1], draws[2] < p.duplicate, draws[3] < p.reorder, jitter


class Direction:
    """Decides what becomes of each datagram offered to one direction."""

    COUNTERS = ("offered", "lost", "burst_lost", "queue_dropped", "duplicated", "reordered",
                "delivered")

    def __init__(self, seed, direction, profile, start_us):
        self.seed = seed
        self.direction = direction
        self.p = profile
        self.start_us = start_us
        self.next_free_us = 0
        self.queue = []
        self.counts = dict.fromkeys(self.COUNTERS, 0)

    def offer(self, now_us, size):
        """Delivery times (microseconds) for the next datagram of `size` bytes: none, one
        or two."""
        p = self.p
        index = self.counts["offered"]
        self.counts["offered"] += 1
        lost, burst_draw, duplicated, reordered, jitter = fate(self.seed, self.direction, index, p)
        if lost:
            self.counts["lost"] += 1
            return []
        if p.burst_period_ms and p.burst_ms:
            t = now_us - self.start_us
            period = p.burst_period_ms * 1000
            if t >= period and t % period < p.burst_ms * 1000 and burst_draw < p.burst_loss:
                self.counts["burst_lost"] += 1
                return []
        return self._schedule(now_us, size, duplicated, reordered, jitter)

    def _schedule(self, now_us, size, duplicated, reordered, jitter):
        p = self.p
        leave = now_us
        if p.rate_bps:
            self.queue = [f for f in self.queue if f > now_us]
            if p.queue_packets and len(self.queue) >= p.queue_packets:
                self.counts["queue_dropped"] += 1
                return []
            start = max(now_us, self.next_free_us)
            leave = start + (size * 8 * 1000000 + p.rate_bps - 1) // p.rate_bps
            self.next_free_us = leave
            self.queue.append(leave)
        arrive = leave + p.delay_ms * 1000 + jitter
        if reordered:
            self.counts["reordered"] += 1
            arrive += p.reorder_ms * 1000
        times = [arrive]
        if duplicated:
            self.counts["duplicated"] += 1
            times.append(arrive + 1000)
        return times

    def summary(self, name):
        return name + " " + " ".join("%s=%d" % (k, self.counts[k]) for k in self.COUNTERS)


class Schedule:
    """Datagrams waiting for their delivery time, in time order (ties in arrival order)."""

    def __init__(self):
        self.heap = []
        self.order = 0

    def add(self, when_us, item):
        heapq.heappush(self.heap, (when_us, self.order, item))
        self.order += 1

    def next_time(self):
        return self.heap[0][0] if self.heap else None

    def due(self, now_us):
        out = []
        while self.heap and self.heap[0][0] <= now_us:
            out.append(heapq.heappop(self.heap)[2])
        return out


def add_profile_arguments(parser):
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--delay-ms", type=int, default=0, help="one way, each direction")
    parser.add_argument("--jitter-ms", type=int, default=0)
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--burst-loss", type=float, default=0.0)
    parser.add_argument("--burst-ms", type=int, default=0)
    parser.add_argument("--burst-period-ms", type=int, default=0)
    parser.add_argument("--dup", type=float, default=0.0)
    parser.add_argument("--reorder", type=float, default=0.0)
    parser.add_argument("--reorder-ms", type=int, default=10)
    parser.add_argument("--rate-bps", type=int, default=0)
    parser.add_argument("--queue", type=int, default=0)


def profile_from(args):
    for name in ("loss", "burst_loss", "dup", "reorder"):
        value = getattr(args, name)
        if not 0.0 <= value <= 1.0:
            raise argparse.ArgumentTypeError("--%s must be within 0..1" % name.replace("_", "-"))
    return Profile(args.delay_ms, args.jitter_ms, args.loss, args.burst_loss, args.burst_ms,
                   args.burst_period_ms, args.dup, args.reorder, args.reorder_ms, args.rate_bps,
                   args.queue)
