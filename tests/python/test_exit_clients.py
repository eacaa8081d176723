"""An exit while calls of every other client kind run: the servers' threads
calling Python handlers, the queues' waits, gRPC, HTTP, the in-process
objects and an application's run."""

import os
import unittest

from exit_support import ExitCase
from grpctest import test_server
from support import service_setting


class ExitWhileClientCallsRun(ExitCase):
    def test_websocket_server(self):
        self.run_child("ws-server", [])

    def test_queues(self):
        from qelm_queuetest import Backend
        for kind, url in (("memory", ""), ("redis", service_setting("QELM_TEST_REDIS_URL")),
                          ("rabbitmq", service_setting("QELM_TEST_AMQP_URL"))):
            name = f"py-exit-{os.getpid()}"
            self.run_child("queue", [kind, url, name], rounds=2)
            if url:
                Backend(kind, name, url).delete_queue()

    def test_grpc_client_and_server(self):
        with test_server() as server:
            self.run_child("grpc", [server.endpoint()], rounds=2)
        self.run_child("grpc-server", [], rounds=2)

    def test_http_client_and_health_probes(self):
        self.run_child("http", [], rounds=2)
        self.run_child("health", [], rounds=2)

    def test_in_process_clients(self):
        for client in ("memory-cache", "observability", "gateway", "app"):
            self.run_child(client, [], rounds=2)


if __name__ == "__main__":
    unittest.main()
