"""A small authoritative DNS server for benchmarks and tests of mail
routing: serves the MX and A records given on the command line on one
loopback address, and answers every other name with NXDOMAIN.

    dns_zone.py ADDR NAME=MX:PREF:HOST ... NAME=A:ADDRESS ...

Runs until killed; prints "ready" once it listens.

A benchmark's relays ask it hundreds of times a second, as a machine's
caching resolver would be asked, and a resolver of that kind answers in
well under a millisecond. So the answers are made once per distinct
question and sent again with the asker's id, by several processes that
share the UDP port (SO_REUSEPORT), so that the server never is what the
relays wait for: a thread per query that parses and builds every answer
took 100 ms and more per query on a busy machine. TCP (for cut answers)
is served too, by a thread of the first process.
"""
import ctypes
import os
import signal
import socket
import sys

from dnslib import A, MX, QTYPE, RCODE, RR, DNSRecord
from dnslib.server import BaseResolver, DNSLogger, DNSServer

UDP_PROCESSES = 4


class Zone(BaseResolver):
    def __init__(self, records):
        self.records = records

    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        qtype = QTYPE[request.q.qtype]
        known = [r for r in self.records if r[0] == name]
        if not known:
            reply.header.rcode = RCODE.NXDOMAIN
        for _, rtype, value in known:
            if rtype == qtype == "MX":
                reply.add_answer(RR(name, QTYPE.MX, ttl=300, rdata=MX(value[1], value[0])))
            elif rtype == qtype == "A":
                reply.add_answer(RR(name, QTYPE.A, ttl=300, rdata=A(value)))
        return reply


def serve_udp(sock, zone):
    """Answers on `sock` until the process ends; an answer is made once
    for each distinct query (all but its id) and reused."""
    made = {}
    while True:
        data, peer = sock.recvfrom(4096)
        if len(data) < 12:
            continue
        key = data[2:]
        answer = made.get(key)
        if answer is None:
            try:
                request = DNSRecord.parse(data)
            except Exception:  # not a query we can read: no answer
                continue
            answer = zone.resolve(request, None).pack()[2:]
            if len(made) < 10000:
                made[key] = answer
        sock.sendto(data[:2] + answer, peer)


def udp_socket(addr):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind((addr, 53))
    return sock


def end_with_parent():
    """A worker process ends when the first one does (whoever stops the
    server stops that one)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def main():
    addr = sys.argv[1]
    records = []
    for arg in sys.argv[2:]:
        name, value = arg.split("=", 1)
        kind, rest = value.split(":", 1)
        if kind == "MX":
            pref, host = rest.split(":", 1)
            records.append((name.lower(), "MX", (int(pref), host)))
        else:
            records.append((name.lower(), "A", rest))
    zone = Zone(records)
    socks = [udp_socket(addr) for _ in range(UDP_PROCESSES)]
    parent = os.getpid()
    for sock in socks[1:]:
        if os.fork() == 0:
            end_with_parent()
            if os.getppid() != parent:
                os._exit(0)
            serve_udp(sock, zone)
    tcp = DNSServer(zone, address=addr, port=53, tcp=True,
                    logger=DNSLogger("-request,-reply,-truncated,-data,-recv,-send", False))
    tcp.start_thread()
    print("ready", flush=True)
    serve_udp(socks[0], zone)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
