#!/usr/bin/python3
"""A name server that never answers, for slow name resolution.

Usage: silent_dns.py ADDRESS. Listens on UDP ADDRESS port 53, prints "port 53" once
listening, then "query NAME" for each question it receives, and answers nothing.
"""
import socket
import sys


def question_name(packet):
    # Header of 12 bytes, then the first question's name as length-prefixed labels.
    labels = []
    at = 12
    while at < len(packet):
        size = packet[at]
        if size == 0 or size & 0xC0:
            break
        labels.append(packet[at + 1:at + 1 + size].decode("latin-1"))
        at += 1 + size
    return ".".join(labels)


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[1], 53))
    print("port 53", flush=True)
    while True:
        packet, _ = sock.recvfrom(4096)
        print("query %s" % question_name(packet), flush=True)


if __name__ == "__main__":
    sys.exit(main())
