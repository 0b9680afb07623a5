#!/usr/bin/env python3
"""A small POP3 and SMTP server for whole-process tests.

Usage: mail_server.py ADDRESS MAILDIR
Serves POP3 and SMTP on ADDRESS (ports chosen at random, printed as "pop3 N" and "smtp N").
POP3 offers every file of MAILDIR as a message; SMTP stores each received message in
MAILDIR/received-N.eml.
"""
import os
import random
import socket
import socketserver
import sys
import threading


class Pop3(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text.encode("latin-1"))

    def handle(self):
        maildir = self.server.maildir
        names = sorted(n for n in os.listdir(maildir) if n.startswith("msg"))
        messages = [open(os.path.join(maildir, n), "rb").read() for n in names]
        self.send("+OK test POP3 ready\r\n")
        for raw in self.rfile:
            words = raw.decode("latin-1").strip().split()
            command = words[0].upper() if words else ""
            if command in ("USER", "PASS", "NOOP"):
                self.send("+OK\r\n")
            elif command == "STAT":
                self.send("+OK %d %d\r\n" % (len(messages), sum(map(len, messages))))
            elif command == "LIST":
                self.send("+OK\r\n" + "".join("%d %d\r\n" % (i + 1, len(m)) for i, m in enumerate(messages)) + ".\r\n")
            elif command == "RETR" and len(words) == 2 and words[1].isdigit() and 0 < int(words[1]) <= len(messages):
                body = messages[int(words[1]) - 1]
                lines = body.split(b"\r\n")
                stuffed = b"\r\n".join(b"." + l if l.startswith(b".") else l for l in lines)
                end = b".\r\n" if stuffed.endswith(b"\r\n") else b"\r\n.\r\n"
                self.wfile.write(b"+OK\r\n" + stuffed + end)
            elif command == "RETR" and words[1:] == ["stall"]:
                # Half a message, then silence: lets a test break the path mid-transfer.
                self.send("+OK\r\n" + "x" * 1000 + "\r\n")
                threading.Event().wait(60)
                return
            elif command == "QUIT":
                self.send("+OK bye\r\n")
                return
            else:
                self.send("-ERR unknown\r\n")


class Smtp(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text.encode("latin-1"))

    def handle(self):
        self.send("220 test SMTP ready\r\n")
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            command = raw.decode("latin-1").strip().upper()
            if command.startswith("EHLO") or command.startswith("HELO"):
                self.send("250 test\r\n")
            elif command.startswith("MAIL") or command.startswith("RCPT") or command == "RSET":
                self.send("250 OK\r\n")
            elif command == "DATA":
                self.send("354 go ahead\r\n")
                lines = []
                for line in self.rfile:
                    if line == b".\r\n":
                        break
                    lines.append(line[1:] if line.startswith(b"..") else line)
                with self.server.lock:
                    self.server.count += 1
                    path = os.path.join(self.server.maildir, "received-%d.eml" % self.server.count)
                with open(path + ".tmp", "wb") as out:
                    out.write(b"".join(lines))
                os.replace(path + ".tmp", path)
                self.send("250 stored\r\n")
            elif command == "QUIT":
                self.send("221 bye\r\n")
                return
            else:
                self.send("502 unknown\r\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def free_on_loopback(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def bind_server(address, handler):
    # The client listens on 127.0.0.1 with the same port, so the port must be free there too.
    # It is drawn below the ephemeral range, where tests running alongside get their own.
    while True:
        port = random.randint(20000, 32767)
        if address != "127.0.0.1" and not free_on_loopback(port):
            continue
        try:
            return Server((address, port), handler)
        except OSError:
            continue


def main():
    address, maildir = sys.argv[1], sys.argv[2]
    servers = []
    for name, handler in (("pop3", Pop3), ("smtp", Smtp)):
        server = bind_server(address, handler)
        server.maildir, server.lock, server.count = maildir, threading.Lock(), 0
        servers.append(server)
        print(name, server.server_address[1], flush=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
