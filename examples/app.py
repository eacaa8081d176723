"""A small qelm application: configuration, two modules written in Python
(one depending on the other), one lifecycle run, and what it left behind."""

import gc
import json
import os

import qelm


class Store(qelm.QELMPythonServiceModule):
    """Keeps a few greetings; started before the greeter, which needs it."""

    def __init__(self, name):
        self.items = []

    def init(self, context):
        self.items = ["world", "python"]
        print(f"  {self.name}: init, data under {context.fs().get_app_dir()}")

    def start(self, context):
        print(f"  {self.name}: start with {len(self.items)} items")

    def shutdown(self, context):
        print(f"  {self.name}: shutdown")


class Greeter(qelm.QELMPythonAsyncServiceModule):
    """Greets every item of the store; an asynchronous module."""

    store = None  # set before the module is handed to the builder

    async def start(self, context):
        greeting = context.config().get("greeter.greeting") or "Hello"
        for item in self.store.items:
            print(f"  {self.name}: {greeting}, {item}!")
        context.logger().info("example.greeter", f"greeted {len(self.store.items)} items")

    async def shutdown(self, context):
        print(f"  {self.name}: shutdown")


def main():
    store = Store("store")
    greeter = Greeter("greeter")
    greeter.store = store
    greeter.dependencies = [store.name]
    runtime = (qelm.QELMAppBuilder()
               .py_with_async_module(greeter)
               .py_with_module(store)
               .py_build())
    app_dir = runtime.get_context().fs().get_app_dir()
    log_path = os.path.join(app_dir, "logs", "qlm.log")
    log_start = os.path.getsize(log_path) if os.path.exists(log_path) else 0  # earlier runs append too
    print("running the lifecycle:")
    runtime.py_run(lambda: print("  callback: before the first phase"))
    del runtime  # the logger writes what it holds when the last copy goes
    gc.collect()

    summary_path = os.path.join(app_dir, "observability", "lifecycle_analytics.json")
    with open(summary_path, encoding="utf-8") as f:
        summary = json.load(f)
    print(f"lifecycle summary ({summary_path}):")
    print(f"  {summary['total_events']} hook events; per module: {summary['per_module']}")
    with open(log_path, encoding="utf-8") as f:
        f.seek(log_start)
        lines = f.read().splitlines()
    print(f"log ({log_path}): {len(lines)} lines, {sum('QELM.Lifecycle' in l for l in lines)} lifecycle lines")


if __name__ == "__main__":
    main()
