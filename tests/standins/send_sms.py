#!/usr/bin/python3
"""Stand-in for send_sms.py: connects to the router named in --address on
the port in TAVIK_TEST_SMS_PORT, sends one JSON line (login, mode, the
credential file's bytes in hex, number, message) and ends by the router's
one-line reply: "OK" exits 0, "KILL" kills the script with SIGKILL, anything
else exits 3. Errors go to standard error, one line first."""
import json
import os
import signal
import socket
import sys


def main():
    args = {}
    for a in sys.argv[1:]:
        if not a.startswith("--") or "=" not in a:
            print("bad argument %r" % a, file=sys.stderr)
            return 2
        k, v = a[2:].split("=", 1)
        args[k] = v
    login, host = args["address"].split("@", 1)
    with open(args["file"], "rb") as f:
        secret = f.read()
    port = int(os.environ["TAVIK_TEST_SMS_PORT"])
    try:
        s = socket.create_connection((host, port), timeout=10)
    except OSError as e:
        print("cannot connect to %s: %s" % (host, e.strerror), file=sys.stderr)
        print("second line never shown", file=sys.stderr)
        return 2
    req = {"login": login, "mode": args["mode"], "secret": secret.hex(),
           "msisdn": args["msisdn"], "message": args["message"], "file": args["file"]}
    s.sendall((json.dumps(req) + "\n").encode())
    reply = s.makefile("rb").readline().strip()
    s.close()
    if reply == b"OK":
        return 0
    if reply == b"KILL":
        print("killed while sending", file=sys.stderr, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    # The reply's bytes as they came, as a real router's text would be.
    sys.stderr.buffer.write(b"router refused: " + reply + b"\n")
    return 3


sys.exit(main())
