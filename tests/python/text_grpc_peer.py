"""A bare HTTP/2 gRPC peer (wire_peer's, run by the system Python) that fails
every call with status 2, the request's value placed where its method names:

  Message     the grpc-message as it is, not percent-encoded
  Value       the value of a metadata entry x-text
  Key         the key of a metadata entry (lower-cased, as HTTP/2 wants)
  BinValue    the value of x-text-bin, base64-encoded
  Details     grpc-status-details-bin, base64-encoded

It prints its port on its first line and ends when stdin closes.
"""

import base64
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "grpctest"))

import wire_peer  # noqa: E402
from grpcio_peer import value_of  # noqa: E402
from wire_peer import END_HEADERS, END_STREAM, HEADERS, frame, headers_block, literal  # noqa: E402


class TextConn(wire_peer.Conn):
    def answer(self, stream):
        method = self.paths.get(stream, "")
        text = value_of(self.requests.get(stream, b"")[5:])
        entries = {
            "Message": [(b"grpc-message", text)],
            "Value": [(b"grpc-message", b"said"), (b"x-text", text)],
            "Key": [(b"grpc-message", b"said"), (text.lower(), b"v")],
            "BinValue": [(b"grpc-message", b"said"), (b"x-text-bin", base64.b64encode(text).rstrip(b"="))],
            "Details": [(b"grpc-message", b"said"), (b"grpc-status-details-bin", base64.b64encode(text).rstrip(b"="))],
        }.get(method, [(b"grpc-message", b"no such method")])
        self.send(frame(HEADERS, END_HEADERS, stream, headers_block()))
        block = literal(b"grpc-status", b"2")
        for key, value in entries:
            block += literal(key, value)
        self.send_block(stream, block, True)


if __name__ == "__main__":
    wire_peer.Conn = TextConn
    wire_peer.main()
