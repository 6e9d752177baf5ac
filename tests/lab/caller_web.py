#!/usr/bin/env python3
# The lab internet host's web server: GET / answers with the caller's address (who the server
# sees), GET /bytes/N with N zero bytes. Prints "listening" once it accepts connections.
import http.server
import socket
import socketserver
import sys

kChunk = bytes(1 << 20)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            try:
                n = int(self.path[len("/bytes/"):])
            except ValueError:
                self.send_error(400)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            view = memoryview(kChunk)
            while n > 0:
                k = min(n, len(kChunk))
                self.wfile.write(view[:k])
                n -= k
            return
        body = (self.client_address[0] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # An IPv6 address to listen on takes a socket of that family.
    address_family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET

    def server_bind(self):
        # Without asking a name server for this host's name: the lab has none to answer.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


server = Server((sys.argv[1], int(sys.argv[2])), Handler)
server.daemon_threads = True
print("listening", flush=True)
server.serve_forever()
