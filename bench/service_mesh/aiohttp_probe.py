"""The baseline of the checker benchmark: probes the given URLs once each,
all at once, with aiohttp (a new connection per probe, the response body not
read), and prints the wall time and the process CPU time in seconds."""

import asyncio
import resource
import sys
import time

import aiohttp


async def probe(session, url):
    async with session.get(url, allow_redirects=False) as response:
        return response.status == 200


async def main(urls):
    timeout = aiohttp.ClientTimeout(total=5)
    connector = aiohttp.TCPConnector(limit=0, force_close=True)
    async with aiohttp.ClientSession(timeout=timeout, connector=connector) as session:
        cpu0 = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        healthy = await asyncio.gather(*(probe(session, u) for u in urls), return_exceptions=True)
        wall = time.perf_counter() - t0
        cpu1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
    print(f"{wall:.6f} {cpu:.6f} {sum(1 for h in healthy if h is True)}")


if __name__ == "__main__":
    asyncio.run(main(sys.stdin.read().split()))
