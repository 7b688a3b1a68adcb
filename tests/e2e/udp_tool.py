#!/usr/bin/env python3
"""What the sealed-line tests do to datagrams on a LAN, from outside any
station: read them out of a capture, and send them again, as they were,
changed, or made up, with any source address.

  datagrams PCAP SRC_IP DST_IP
      one line per UDP datagram from SRC_IP to DST_IP in the capture
      (classic pcap, Ethernet): "SPORT DPORT HEX"
  forge SRC_IP SRC_PORT DST_IP DST_PORT HEX...
      each datagram from a raw socket, the source address and port forged
      (needs CAP_NET_RAW)
  flips SRC_IP SRC_PORT DST_IP DST_PORT HEX
      the datagram once for every byte of it, that byte's low bit flipped,
      forged from SRC_IP:SRC_PORT
  bound LOCAL_IP LOCAL_PORT DST_IP DST_PORT SECONDS HEX...
      binds LOCAL_IP:LOCAL_PORT as an ordinary process would and sends the
      datagrams again and again for SECONDS; "bound" once the port is held
  plain SRC_NODE_HEX DST_NODE_HEX TEXT
      prints the hex of a chat packet in the form stations sent before they
      sealed: the 30-byte header, then TEXT in 80 bytes
"""
import socket
import struct
import sys
import time


def datagrams(path, src_ip, dst_ip):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack(endian + "I", data[20:24])[0]
    if link != 1:
        sys.exit("not an Ethernet capture (link type %d)" % link)
    pos = 24
    src = socket.inet_aton(src_ip)
    dst = socket.inet_aton(dst_ip)
    while pos + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(endian + "IIII", data[pos:pos + 16])
        frame = data[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen
        if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17 or ip[12:16] != src or ip[16:20] != dst:
            continue
        sport, dport, length = struct.unpack(">HHH", ip[ihl:ihl + 6])
        payload = ip[ihl + 8:ihl + length]
        print(sport, dport, payload.hex())


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def raw_packet(src_ip, sport, dst_ip, dport, payload):
    udp_len = 8 + len(payload)
    src, dst = socket.inet_aton(src_ip), socket.inet_aton(dst_ip)
    pseudo = src + dst + struct.pack("!BBH", 0, 17, udp_len)
    udp = struct.pack("!HHHH", sport, dport, udp_len, 0) + payload
    udp_sum = checksum(pseudo + udp) or 0xFFFF
    udp = struct.pack("!HHHH", sport, dport, udp_len, udp_sum) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 64, 17, 0, src, dst)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + udp


def forge(src_ip, sport, dst_ip, dport, payloads):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for payload in payloads:
        s.sendto(raw_packet(src_ip, sport, dst_ip, dport, payload), (dst_ip, 0))
        time.sleep(0.002)
    s.close()


def bound(local_ip, local_port, dst_ip, dport, seconds, payloads):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((local_ip, local_port))
    print("bound", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for payload in payloads:
            s.sendto(payload, (dst_ip, dport))
        time.sleep(0.1)
    s.close()


def plain(src_node, dst_node, text):
    header = b"\xff\xff" + struct.pack("!H", 110) + b"\x00\x00"
    header += b"\x00\x00\x00\x01" + bytes.fromhex(dst_node) + b"\x53\x4b"
    header += b"\x00\x00\x00\x01" + bytes.fromhex(src_node) + b"\x53\x4b"
    body = text.encode("latin-1")[:79]
    print((header + body + b"\0" * (80 - len(body))).hex())


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "datagrams":
        datagrams(args[0], args[1], args[2])
    elif command == "forge":
        forge(args[0], int(args[1]), args[2], int(args[3]), [bytes.fromhex(h) for h in args[4:]])
    elif command == "flips":
        packet = bytes.fromhex(args[4])
        changed = [packet[:i] + bytes([packet[i] ^ 1]) + packet[i + 1:] for i in range(len(packet))]
        forge(args[0], int(args[1]), args[2], int(args[3]), changed)
    elif command == "bound":
        bound(args[0], int(args[1]), args[2], int(args[3]), float(args[4]),
              [bytes.fromhex(h) for h in args[5:]])
    elif command == "plain":
        plain(args[0], args[1], args[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
