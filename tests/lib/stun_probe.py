#!/usr/bin/env python3
"""stun_probe.py PORT SERVER:PORT...: one STUN Binding Request to each server from one UDP socket
bound to PORT (0: any), printing "SERVER MAPPED_IP:MAPPED_PORT" per server ("SERVER none" when it
stays silent). Used by the namespace tests to see what a NAT makes of one source port."""
import os
import socket
import struct
import sys

COOKIE = 0x2112A442


def mapped(data, tid):
    if len(data) < 20:
        return None
    kind, length, cookie = struct.unpack("!HHI", data[:8])
    if kind != 0x0101 or cookie != COOKIE or data[8:20] != tid or 20 + length > len(data):
        return None
    pos, end, found = 20, 20 + length, None
    while pos + 4 <= end:
        atype, alen = struct.unpack("!HH", data[pos:pos + 4])
        value = data[pos + 4:pos + 4 + alen]
        if len(value) == alen and alen >= 8 and value[1] == 1:
            port, = struct.unpack("!H", value[2:4])
            addr = value[4:8]
            if atype == 0x0020:
                port ^= COOKIE >> 16
                addr = bytes(a ^ b for a, b in zip(addr, struct.pack("!I", COOKIE)))
                return f"{socket.inet_ntoa(addr)}:{port}"
            if atype == 0x0001 and found is None:
                found = f"{socket.inet_ntoa(addr)}:{port}"
        pos += 4 + ((alen + 3) & ~3)
    return found


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", int(sys.argv[1])))
    s.settimeout(1.0)
    for server in sys.argv[2:]:
        host, port = server.rsplit(":", 1)
        answer = None
        for _ in range(3):
            tid = os.urandom(12)
            s.sendto(struct.pack("!HHI", 0x0001, 0, COOKIE) + tid, (host, int(port)))
            try:
                while answer is None:
                    data, _ = s.recvfrom(2048)
                    answer = mapped(data, tid)
            except socket.timeout:
                pass
            if answer:
                break
        print(server, answer or "none", flush=True)


if __name__ == "__main__":
    main()
