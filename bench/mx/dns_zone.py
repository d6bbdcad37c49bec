"""A small authoritative DNS server for benchmarks and tests of mail
routing: serves the MX and A records given on the command line on one
loopback address, and answers every other name with NXDOMAIN.

    dns_zone.py ADDR NAME=MX:PREF:HOST ... NAME=A:ADDRESS ...

Runs until killed; prints "ready" once it listens.
"""
import sys
import time

from dnslib import A, MX, QTYPE, RCODE, RR
from dnslib.server import BaseResolver, DNSLogger, DNSServer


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
    server = DNSServer(Zone(records), address=addr, port=53,
                       logger=DNSLogger("-request,-reply,-truncated,-data,-recv,-send", False))
    server.start_thread()
    print("ready", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
