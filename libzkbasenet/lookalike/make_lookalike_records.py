#!/usr/bin/env python3
"""Builds the canned handshake flights of the look-alike TLS transport.

The look-alike transport opens every connection with a fixed TLS 1.0
handshake that each side sends as stored bytes; receivers check only the
record framing. This script assembles the four flights from their record
structure and writes them as one C++ source (plus header) that both
libzkbasenet and libpd45 compile in, so the bytes are identical in both.

Inputs (committed next to this script, made once):
  lookalike_cert.der     the self-issued 1081-byte X.509 certificate carried
                         in the server hello (2048-bit RSA, md5WithRSA)
  lookalike_random.hex   the frozen "random" bytes: hello randoms, session
                         identifier and the opaque key-exchange/finished bytes

Usage:
  make_lookalike_records.py                 regenerate the .cpp/.h
  make_lookalike_records.py --check         exit 1 when the committed output differs
  make_lookalike_records.py --new-cert      make a new certificate (openssl), then regenerate
  make_lookalike_records.py --new-random    draw new frozen bytes, then regenerate

--new-cert and --new-random change the wire bytes: only for a deliberate
change of the canned flights, never as part of a build.
"""

import argparse
import os
import pathlib
import secrets
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
CERT_FILE = HERE / "lookalike_cert.der"
RANDOM_FILE = HERE / "lookalike_random.hex"
OUT_CPP = HERE / "lookalike_tls_records.cpp"
OUT_H = HERE / "lookalike_tls_records.h"

CERT_SIZE = 1081

# Sizes of the frozen byte runs, in the order they are consumed.
RANDOM_RUNS = [
    ("client_random", 32),
    ("server_random", 32),
    ("session_id", 32),
    ("encrypted_premaster", 256),
    ("client_finished", 48),
    ("server_finished", 48),
    ("server_app_data_1", 32),
    ("server_app_data_2", 48),
]

# Offered cipher suites of the recorded client hello, in its order.
CIPHER_SUITES = [57, 56, 53, 22, 19, 10, 51, 50, 47, 7, 102, 5, 4, 99, 98,
                 97, 21, 18, 9, 101, 100, 96, 20, 17, 8, 6, 3]

CT_CHANGE_CIPHER_SPEC = 20
CT_HANDSHAKE = 22
CT_APPLICATION_DATA = 23

HS_CLIENT_HELLO = 1
HS_SERVER_HELLO = 2
HS_CERTIFICATE = 11
HS_SERVER_HELLO_DONE = 14
HS_CLIENT_KEY_EXCHANGE = 16

TLS10 = b"\x03\x01"


def u16(n):
    return n.to_bytes(2, "big")


def u24(n):
    return n.to_bytes(3, "big")


def record(content_type, body):
    """One record: type, version 3.1, 16-bit big-endian body length, body."""
    assert len(body) <= 0xFFFF
    return bytes([content_type]) + TLS10 + u16(len(body)) + body


def handshake(msg_type, body):
    """One handshake message: type and 24-bit length, then the body."""
    return bytes([msg_type]) + u24(len(body)) + body


def load_random():
    text = "".join(RANDOM_FILE.read_text().split())
    data = bytes.fromhex(text)
    need = sum(n for _, n in RANDOM_RUNS)
    if len(data) != need:
        sys.exit(f"{RANDOM_FILE.name}: {len(data)} bytes, need {need}")
    runs, pos = {}, 0
    for name, n in RANDOM_RUNS:
        runs[name] = data[pos:pos + n]
        pos += n
    return runs


def load_cert():
    cert = CERT_FILE.read_bytes()
    if len(cert) != CERT_SIZE:
        sys.exit(f"{CERT_FILE.name}: {len(cert)} bytes, need {CERT_SIZE}")
    if cert[0] != 0x30:
        sys.exit(f"{CERT_FILE.name}: not a DER SEQUENCE")
    return cert


def build_flights(rnd, cert):
    """Returns [(name, comment, bytes)] for the four flights."""
    suites = b"".join(u16(s) for s in CIPHER_SUITES)
    client_hello = record(CT_HANDSHAKE, handshake(
        HS_CLIENT_HELLO,
        TLS10 + rnd["client_random"] + b"\x00"          # no session id
        + u16(len(suites)) + suites
        + b"\x01\x00"))                                   # one method: null

    server_hello = (
        record(CT_HANDSHAKE, handshake(
            HS_SERVER_HELLO,
            TLS10 + rnd["server_random"]
            + bytes([len(rnd["session_id"])]) + rnd["session_id"]
            + u16(53)                                     # RSA, AES-256-CBC, SHA-1
            + b"\x00"))                                   # compression null
        + record(CT_HANDSHAKE, handshake(
            HS_CERTIFICATE,
            u24(len(cert) + 3) + u24(len(cert)) + cert))
        + record(CT_HANDSHAKE, handshake(HS_SERVER_HELLO_DONE, b"")))

    premaster = rnd["encrypted_premaster"]
    client_ans = (
        record(CT_HANDSHAKE, handshake(
            HS_CLIENT_KEY_EXCHANGE, u16(len(premaster)) + premaster))
        + record(CT_CHANGE_CIPHER_SPEC, b"\x01")
        + record(CT_HANDSHAKE, rnd["client_finished"]))

    server_ans = (
        record(CT_CHANGE_CIPHER_SPEC, b"\x01")
        + record(CT_HANDSHAKE, rnd["server_finished"])
        + record(CT_APPLICATION_DATA, rnd["server_app_data_1"])
        + record(CT_APPLICATION_DATA, rnd["server_app_data_2"]))

    flights = [
        ("clientHello", 102, client_hello,
         ["Client flight 1: one handshake record (body 97) holding a",
          "ClientHello: version 3.1, 32 random bytes, no session id,",
          "27 cipher suites, compression null, no extensions."]),
        ("server_hello", 1184, server_hello,
         ["Server flight 1: three handshake records:",
          "  ServerHello (body 74): version 3.1, 32 random bytes, a 32-byte",
          "    session id, suite 0x0035, compression null;",
          "  Certificate (body 1091): one 1081-byte DER certificate;",
          "  ServerHelloDone (body 4)."]),
        ("clientAns", 326, client_ans,
         ["Client flight 2: ClientKeyExchange record (body 262: length 256 and",
          "256 opaque bytes), change cipher spec (body 1: 0x01), and a",
          "handshake record of 48 opaque bytes (encrypted Finished)."]),
        ("server_ans", 149, server_ans,
         ["Server flight 2: change cipher spec (body 1), a handshake record",
          "of 48 opaque bytes, then two application-data records of 32 and",
          "48 opaque bytes."]),
    ]
    for name, size, data, _ in flights:
        if len(data) != size:
            sys.exit(f"{name}: built {len(data)} bytes, expected {size}")
    return [(name, comment, data) for name, _, data, comment in flights]


HEADER = """\
// Generated by make_lookalike_records.py from lookalike_cert.der and
// lookalike_random.hex. Do not edit; run the script instead.
//
// The canned handshake flights of the look-alike TLS transport (TLS 1.0
// record layer, nothing encrypted). Every record starts with the 5-byte
// header:
//
//   Index  Description          Content
//   0      content type         20 change cipher spec, 22 handshake,
//                               23 application data
//   1-2    version              3, 1
//   3-4    body length          unsigned 16-bit, big-endian
//
// The arrays have default visibility so that a library may list them in its
// version script; a library that does not list them keeps them local.
#pragma once

#include <cstddef>

#define LOOKALIKE_TLS_RECORD_API __attribute__((visibility("default")))

"""


def render(flights):
    h = [HEADER]
    for name, comment, data in flights:
        for line in comment:
            h.append(f"// {line}\n")
        h.append(f"inline constexpr std::size_t {name}Size = {len(data)};\n")
        h.append(f"extern LOOKALIKE_TLS_RECORD_API const unsigned char "
                 f"{name}[{name}Size];\n\n")
    header = "".join(h).rstrip("\n") + "\n"

    c = ["// Generated by make_lookalike_records.py. Do not edit; run the script instead.\n",
         '#include "lookalike_tls_records.h"\n']
    for name, comment, data in flights:
        c.append(f"\nconst unsigned char {name}[{name}Size] = {{\n")
        for i in range(0, len(data), 12):
            chunk = ", ".join(f"0x{b:02x}" for b in data[i:i + 12])
            c.append(f"    {chunk},\n")
        c.append("};\n")
    return header, "".join(c)


def new_random():
    need = sum(n for _, n in RANDOM_RUNS)
    data = secrets.token_bytes(need).hex()
    lines = [data[i:i + 64] for i in range(0, len(data), 64)]
    RANDOM_FILE.write_text("\n".join(lines) + "\n")


def new_cert():
    """Makes a self-issued md5WithRSA certificate of exactly CERT_SIZE bytes.

    The subject (equal to the issuer) names a fictitious person; an
    organisational-unit text is lengthened to reach the size two bytes at a
    time (it appears in subject and issuer), and the serial number's length
    takes up an odd remainder. The private key is thrown away.
    """
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "key.pem")
        out = os.path.join(tmp, "cert.der")
        subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True,
                       capture_output=True)
        pad, serial_len = 0, 12
        for _ in range(40):
            serial = "0x" + "1" + secrets.token_hex(serial_len)[1:]
            unit = "Field engineering" + (" " + "x" * (pad - 1) if pad > 0 else "")
            subject = ("/C=KR/L=Seoul/O=Hanbit Field Services/OU=" + unit
                       + "/CN=Ilsabet Marrow/emailAddress=ilsabet.marrow@example.invalid")
            subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-md5",
                            "-days", "7300", "-set_serial", serial, "-subj", subject,
                            "-outform", "DER", "-out", out],
                           check=True, capture_output=True)
            size = os.path.getsize(out)
            diff = CERT_SIZE - size
            if diff == 0:
                CERT_FILE.write_bytes(pathlib.Path(out).read_bytes())
                return
            if diff % 2:
                serial_len += 1 if diff > 0 else -1
                diff -= 1 if diff > 0 else -1
            pad = max(0, pad + diff // 2)
        sys.exit("could not reach the certificate size")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--new-cert", action="store_true")
    ap.add_argument("--new-random", action="store_true")
    args = ap.parse_args()
    if args.new_random:
        new_random()
    if args.new_cert:
        new_cert()
    header, source = render(build_flights(load_random(), load_cert()))
    if args.check:
        same = (OUT_H.exists() and OUT_H.read_text() == header
                and OUT_CPP.exists() and OUT_CPP.read_text() == source)
        if not same:
            print("generated look-alike records differ from the committed ones")
            return 1
        return 0
    OUT_H.write_text(header)
    OUT_CPP.write_text(source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
